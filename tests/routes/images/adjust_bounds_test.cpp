// The bound on full-size decodes, through the real server: a small file that unpacks to more
// than the bound is refused by the write-back with its size named, and previewed smaller and
// given a thumbnail where its decoder streams, while /health and the listing keep answering;
// a camera-sized photo still adjusts and previews at its own size.
#include "routes/images/adjust_fixture.hpp"
#include "services/image_ops/decode_bound.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class AdjustBounds : public test::AdjustFixture {
 protected:
  std::string at(std::int64_t id, const std::string& route) {
    return "/api/images/" + std::to_string(id) + route + "?library_id=primary&directory_id=1";
  }
  std::string hash_of(std::int64_t id) {
    return dir_text(1, "SELECT file_hash FROM images WHERE id = " + std::to_string(id));
  }
};

TEST_F(AdjustBounds, PicturesPastTheBoundAreRefusedOrPreviewedSmaller) {
  struct Case {
    std::string name;
    bool streams;  // previewed fitted into 2048 pixels, and given a thumbnail
  };
  // Both files are a few hundred kilobytes; an interlaced PNG is decoded whole, so it can be
  // neither previewed smaller nor made a thumbnail of.
  const Case cases[] = {{"huge.png", true}, {"laced.png", false}};
  const std::string refusal =
      "Image of 16000x12000 pixels is too large to decode: it needs 733 MiB, over the limit of "
      "512 MiB";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / c.name;
    const std::string options = c.name == "laced.png" ? "[interlace]" : "";
    test::write_solid_image(file.string() + options, 16000, 12000, {128});
    const std::int64_t id = import(file);
    const std::string bytes = test::read_file(file);
    const fs::path thumbnail = library().thumbnails_dir() / (hash_of(id).substr(0, 16) + ".webp");
    EXPECT_EQ(fs::exists(thumbnail), c.streams);
    fs::remove(thumbnail);
    EXPECT_EQ(server_.client().get(at(id, "/thumbnail")).status == 200, c.streams);
    EXPECT_EQ(fs::exists(thumbnail), c.streams);

    // Two previews and a write-back at once; the server keeps answering meanwhile.
    std::atomic<int> running = 3;
    std::vector<test::HttpResponse> answers(3);
    std::vector<std::jthread> requests;
    for (int i = 0; i < 3; ++i) {
      requests.emplace_back([&, i] {
        auto client = server_.client();
        answers[i] =
            i == 2
                ? client.post(at(id, "/adjust"),
                              json{{"brightness", 10}, {"expected_file_hash", hash_of(id)}}.dump())
                : client.post(at(id, "/preview-adjust"), R"({"brightness":10})");
        --running;
      });
    }
    auto client = server_.client();
    int health_checks = 0;
    while (running > 0) {
      EXPECT_EQ(client.get("/health").status, 200);
      EXPECT_EQ(client.get("/api/images?per_page=1&directory_id=1").status, 200);
      ++health_checks;
    }
    requests.clear();
    EXPECT_GT(health_checks, 0);

    EXPECT_EQ(answers[2].status, 422) << answers[2].body;
    EXPECT_EQ(answers[2].json().value("detail", ""), refusal);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(answers[i].status, c.streams ? 200 : 422) << answers[i].body;
      if (!c.streams) {
        EXPECT_EQ(answers[i].json().value("detail", ""), refusal);
        continue;
      }
      const auto served = client.get(answers[i].json()["preview_url"].get<std::string>());
      ASSERT_EQ(served.status, 200);
      test::write_file(media_.path() / "preview.webp", served.body);
      const auto preview = test::read_image(media_.path() / "preview.webp");
      EXPECT_EQ(preview.width, 2048);
      EXPECT_EQ(preview.height, 1536);
    }
    EXPECT_EQ(test::read_file(file), bytes);
    EXPECT_EQ(services::image_ops::DecodeSlot::held(), 0);
  }
}

TEST_F(AdjustBounds, ACameraSizedPhotoAdjustsAndPreviewsAtItsOwnSize) {
  const fs::path file = folder_ / "camera.jpg";
  test::write_solid_image(file, 6000, 4000, {90, 140, 200});
  const std::int64_t id = import(file);
  auto client = server_.client();
  const auto preview = client.post(at(id, "/preview-adjust"), R"({"brightness":10})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  const auto served = client.get(preview.json()["preview_url"].get<std::string>());
  test::write_file(media_.path() / "preview.webp", served.body);
  EXPECT_EQ(test::read_image(media_.path() / "preview.webp").width, 6000);
  const auto adjusted = client.post(
      at(id, "/adjust"), json{{"brightness", 10}, {"expected_file_hash", hash_of(id)}}.dump());
  ASSERT_EQ(adjusted.status, 200) << adjusted.body;
  EXPECT_EQ(adjusted.json()["width"], 6000);
  EXPECT_EQ(test::read_image(file).width, 6000);
}

}  // namespace
}  // namespace varnica::routes::images
