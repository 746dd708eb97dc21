// GET /api/settings/util/dimensions over real files: a PNG made by the test, videos made
// by the real FFmpeg, in a watched directory of the primary library.
#include "app/state.hpp"
#include "platform/process.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace varnica::routes::settings {
namespace {

using nlohmann::json;

void make_media(const std::vector<std::string>& args) {
  auto run = platform::run_process("ffmpeg", args);
  ASSERT_TRUE(run && run->succeeded());
}

class DimensionsRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = server_.state().libraries.primary()->pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().execute("INSERT INTO watch_directories (path) VALUES (?1)",
                                    media_.path().string()));
  }
  test::HttpResponse ask(const std::filesystem::path& file) {
    return server_.client().get("/api/settings/util/dimensions?file_path=" +
                                boost::urls::encode(file.string(), boost::urls::unreserved_chars));
  }

  test::AppTestServer server_;
  test::TempDir media_;
  test::TempDir elsewhere_;
};

TEST_F(DimensionsRoute, ImagesAndVideos) {
  test::write_solid_image(media_ / "pic.png", 37, 21, {1, 2, 3});
  EXPECT_EQ(ask(media_ / "pic.png").json(),
            json::parse(R"({"height":21,"success":true,"width":37})"));

  make_media({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001", "-t", "0.2",
              "-pix_fmt", "yuv420p", (media_ / "clip.MP4").string()});
  EXPECT_EQ(ask(media_ / "clip.MP4").body,
            R"({"fps":29.97002997002997,"height":48,"success":true,"width":64})");

  // A phone's upright photo and video are answered as they are shown.
  test::write_sided_image(media_ / "phone6.jpg", 60, 40, 6);
  EXPECT_EQ(ask(media_ / "phone6.jpg").json(),
            json::parse(R"({"height":60,"success":true,"width":40})"));
  std::filesystem::copy_file(test::media_clip(test::Clip::H264Portrait), media_ / "phone.mp4");
  const auto phone = ask(media_ / "phone.mp4").json();
  EXPECT_EQ(std::pair(phone["width"], phone["height"]), std::pair(json(180), json(320))) << phone;

  make_media(
      {"-v", "error", "-f", "lavfi", "-i", "sine=duration=0.2", (media_ / "sound.mp4").string()});
  EXPECT_EQ(ask(media_ / "sound.mp4").json(),
            json::parse(R"({"error":"No video stream found","success":false})"));

  media_.write("notes.xyz", "hello");
  auto r = ask(media_ / "notes.xyz").json();
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("Failed to read image dimensions: "));
  media_.write("broken.png", "not a png");
  EXPECT_TRUE(ask(media_ / "broken.png")
                  .json()["error"]
                  .get<std::string>()
                  .starts_with("Failed to read image dimensions: "));
}

// The decoder is the one the extension names, and only once the content is of that type: an
// SVG named .png never reaches librsvg, nor a PostScript file named .jpg ImageMagick.
TEST_F(DimensionsRoute, ContentOfAnotherTypeIsRefused) {
  test::write_solid_image(media_ / "pic.png", 5, 4, {1, 2, 3});
  const std::string png = test::read_file(media_ / "pic.png");
  const std::string prefix = "Failed to read image dimensions: ";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"drawing.png",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="777" height="333"><rect/></svg>)",
       "the file's content is not a PNG image"},
      {"page.jpg", "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 777 333\nshowpage\n",
       "the file's content is not a JPEG image"},
      {"pic.gif", png, "the file's content is not a GIF image"},
      {"pic.avif", png, "The image format could not be determined"},
  };
  for (const auto& c : cases) {
    media_.write(c.name, c.content);
    EXPECT_EQ(ask(media_ / c.name).json(), (json{{"error", prefix + c.error}, {"success", false}}))
        << c.name;
  }
}

TEST_F(DimensionsRoute, OnlyFilesInsideWatchedDirectories) {
  test::write_solid_image(elsewhere_ / "pic.png", 4, 4, {0});
  auto r = ask(elsewhere_ / "pic.png");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["detail"], "Path is not within a watched directory");
  // A sibling whose name only begins like the watched folder, and a way out through "..".
  test::write_solid_image(media_.path().string() + "2.png", 4, 4, {0});
  EXPECT_EQ(ask(media_.path().string() + "2.png").status, 403);
  std::filesystem::remove(media_.path().string() + "2.png");
  EXPECT_EQ(ask(media_ / ".." / elsewhere_.path().filename() / "pic.png").status, 403);

  r = ask(media_ / "missing.png");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Invalid file path");
  EXPECT_EQ(server_.client().get("/api/settings/util/dimensions?file_path=a%00b").json()["detail"],
            "Invalid file path");
  EXPECT_EQ(server_.client().get("/api/settings/util/dimensions").status, 400);
  // The watched folder itself passes the check (and is no image).
  EXPECT_EQ(ask(media_.path()).json()["success"], false);
}

}  // namespace
}  // namespace varnica::routes::settings
