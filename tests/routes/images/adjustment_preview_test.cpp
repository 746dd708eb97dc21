// Adjustment previews through the real server over a library imported by the real importer:
// rendering at full size with the shared transform, serving while the content is current,
// deleting, and the refusals; the image file itself is never touched.
#include "routes/images/adjust_fixture.hpp"
#include "services/image_ops/adjustments.hpp"
#include "services/importer/image_decode.hpp"
#include "services/importer/picture.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Posts settings to preview-adjust, follows the preview_url in the answer and compares the fetched
// WebP with a picture computed in the test by the same decoder and transform. A preview is tied to
// the hash of its source: rendering is refused when the file no longer matches the row, and
// serving is refused when the row's hash has moved on. The helpers build the image's route and
// look into the cache folder on disk, where the tests count previews and look for leftovers.
class AdjustmentPreviews : public test::AdjustFixture {
 protected:
  std::string base(std::int64_t id) { return "/api/images/" + std::to_string(id); }
  fs::path cache() { return library().root / "preview_cache"; }
  std::vector<std::string> cache_names() {
    std::vector<std::string> names;
    // The folder is made only once something is rendered. With an error code a missing folder
    // gives an empty list, where the plain iterator would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache(), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

};

TEST_F(AdjustmentPreviews, RendersFullSizeServesAndDeletesWithoutTouchingTheFile) {
  const fs::path file = folder_ / "a.png";
  // Unequal sides make a swapped or scaled result visible.
  test::write_photo_like_image(file, 37, 23);
  const std::string before = test::read_file(file);
  const std::int64_t id = import(file);
  auto client = server_.client();

  const std::string post = base(id) + "/preview-adjust?library_id=primary&directory_id=1";
  // The unknown field is ignored and the missing gamma counts as 0, as the adjustments echoed in
  // the answer show.
  auto r = client.post(post, R"({"brightness": 10, "contrast": -5, "other": "x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json a = r.json();
  const std::string hash = dir_text(1, "SELECT file_hash FROM images WHERE id = 1");
  // Compared as raw text, which also fixes the field order and the adjustment hash for these
  // settings. It stops at the preview key, because that differs for each rendering.
  EXPECT_EQ(r.body.rfind(R"({"adjustment_hash":"c603a9274152ab6d","adjustments":{"brightness":10,"contrast":-5,"gamma":0},"preview_key":")", 0), 0u) << r.body;
  EXPECT_EQ(a["source_file_hash"], hash);
  const std::string key = a["preview_key"];
  EXPECT_EQ(key.size(), 32u);
  // The address carries the library's uuid even though the request said "primary", plus everything
  // needed to find the preview and check its source.
  EXPECT_EQ(a["preview_url"], base(id) + "/preview?library_id=" + library().uuid +
                                  "&directory_id=1&source_file_hash=" + hash +
                                  "&adjustment_hash=c603a9274152ab6d&preview_key=" + key);
  EXPECT_EQ(test::read_file(file), before);

  // The preview is the transform of the full-size picture, losslessly stored.
  auto got = client.get(a["preview_url"]);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header("content-type"), "image/webp");
  // Lies beside the watched folder d1, not in it.
  const fs::path fetched = media_.path() / "fetched.webp";
  test::write_file(fetched, got.body);
  auto source = services::importer::decode_image(file.string(), std::nullopt);
  ASSERT_TRUE(source);
  // The three values are brightness, contrast and gamma, matching the request with its omitted
  // gamma.
  const auto want = services::image_ops::apply_adjustments(*source, {10, -5, 0});
  auto served = services::importer::decode_image(fetched.string(), std::nullopt);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->width, 37u);
  EXPECT_EQ(served->height, 23u);
  EXPECT_EQ(served->channels, want.channels);
  EXPECT_EQ(served->pixels, want.pixels);

  // Same settings again: a second file, both servable; no temporary file left.
  auto again = client.post(post, R"({"brightness": 10, "contrast": -5})");
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.json()["preview_key"], key);
  EXPECT_EQ(client.get(a["preview_url"]).status, 200);
  EXPECT_EQ(client.get(again.json()["preview_url"]).status, 200);
  EXPECT_EQ(cache_names().size(), 2u);
  // A leading dot would mark a temporary file.
  for (const auto& n : cache_names()) EXPECT_NE(n[0], '.') << n;

  // Once the stored hash changes the preview is stale but can still be deleted.
  const std::string preview_query = std::string(a["preview_url"]).substr(
      std::string(a["preview_url"]).find('?'));
  // Only the row changes and the file stays as it was, so staleness is judged by comparing the
  // row's hash with source_file_hash in the query.
  dir_sql(1, "UPDATE images SET file_hash = 'other' WHERE id = 1");
  auto stale = client.get(base(id) + "/preview" + preview_query);
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(detail(stale), "Preview source is no longer current");
  EXPECT_EQ(client.del(base(id) + "/preview" + preview_query).body, R"({"deleted":1})");
  // Deleting again is no error; the count simply drops to 0.
  EXPECT_EQ(client.del(base(id) + "/preview" + preview_query).body, R"({"deleted":0})");
}

TEST_F(AdjustmentPreviews, AlphaIsKeptAndChangedFilesAreRefused) {
  const fs::path file = folder_ / "t.png";
  test::write_solid_image(file, 5, 4, {200, 100, 50, 90});
  const std::int64_t id = import(file);
  auto client = server_.client();
  const std::string post = base(id) + "/preview-adjust?library_id=" + library().uuid +
                           "&directory_id=1";
  // An empty object means all three settings are 0. A preview is rendered even so, unlike the
  // adjust route, which answers that no adjustments are needed.
  auto r = client.post(post, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["adjustment_hash"], "9c4fed80cbf2d467");
  auto got = client.get(r.json()["preview_url"]);
  const fs::path fetched = media_.path() / "t.webp";
  test::write_file(fetched, got.body);
  const auto decoded = test::read_image(fetched);
  EXPECT_EQ(decoded.bands, 4);
  EXPECT_EQ(decoded.pixel(2, 2)[3], 90);

  // Content replaced behind the database's back: refused, nothing new in the cache.
  test::write_solid_image(file, 5, 4, {1, 2, 3, 90});
  // Taken before the refused request and already holding the preview rendered above, so a new
  // entry would show as a difference.
  const auto names = cache_names();
  auto changed = client.post(post, R"({"gamma": 20})");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(detail(changed), "Image changed since the adjustment operation started");
  EXPECT_EQ(cache_names(), names);
}

TEST_F(AdjustmentPreviews, ShowThePictureUprightByItsOrientationTag) {
  auto client = server_.client();
  // Orientations 6 and 8 are quarter turns and 3 is a half turn. A stored 37x23 picture is
  // therefore shown as 23x37 for the first two and stays 37x23 for the last.
  for (int orientation : {6, 8, 3}) {
    SCOPED_TRACE(orientation);
    const fs::path file = folder_ / ("o" + std::to_string(orientation) + ".png");
    test::write_photo_like_image(file, 37, 23);
    // The "#" makes exiftool take the number itself where it would otherwise expect the
    // descriptive text.
    test::exiftool_write(file, {"-IFD0:Orientation#=" + std::to_string(orientation)});
    // Read after the tag is written, so the comparison at the end covers only what the import and
    // the preview do.
    const std::string before = test::read_file(file);
    const std::int64_t id = import(file);
    auto r = client.post(base(id) + "/preview-adjust?library_id=primary&directory_id=1",
                         R"({"brightness": 10})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = client.get(r.json()["preview_url"]);
    ASSERT_EQ(got.status, 200) << got.body;
    const fs::path fetched = media_.path() / "upright.webp";
    test::write_file(fetched, got.body);

    // Adjusted as stored (as a write-back would be), then turned upright.
    auto source = services::importer::decode_image(file.string(), std::nullopt);
    ASSERT_TRUE(source);
    const auto want = services::importer::upright(
        services::image_ops::apply_adjustments(*source, {10, 0, 0}), orientation);
    auto served = services::importer::decode_image(fetched.string(), std::nullopt);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->width, orientation == 3 ? 37u : 23u);
    EXPECT_EQ(served->height, orientation == 3 ? 23u : 37u);
    EXPECT_EQ(served->pixels, want.pixels);
    EXPECT_EQ(test::read_file(file), before);
  }
}

TEST_F(AdjustmentPreviews, Refusals) {
  const fs::path file = folder_ / "r.jpg";
  test::write_solid_image(file, 8, 8, {90});
  const std::int64_t id = import(file);
  auto client = server_.client();
  const std::string post = base(id) + "/preview-adjust?library_id=primary&directory_id=1";
  struct Case {
    std::string target;
    std::string body;  // POST when not empty
    int status;
    std::string detail;
  };
  const std::string h = dir_text(1, "SELECT file_hash FROM images WHERE id = 1");
  // Leaves out the adjustment hash and the preview key, which the cases append in valid and
  // invalid forms.
  const std::string get = base(id) + "/preview?library_id=primary&directory_id=1&source_file_hash=" + h;
  const std::string key = "&preview_key=" + std::string(32, '0');
  // With brightness and gamma both out of range, brightness is the one reported. 4294967296 is
  // 2^32 and must be refused, since cut down to 32 bits it would become 0 and pass. An adjustment
  // hash of 128 characters is still accepted and merely finds nothing, while 129 characters, a
  // path or an empty value are invalid. With both values empty the adjustment hash is reported
  // first.
  const Case cases[] = {
      {post, R"({"brightness": 201})", 400, "Brightness must be between -200 and +200"},
      {post, R"({"brightness": 500, "gamma": 500})", 400,
       "Brightness must be between -200 and +200"},
      {post, R"({"brightness": 10.5})", 422, ""},
      {post, R"({"brightness": "10"})", 422, ""},
      {post, R"({"brightness": 4294967296})", 422, ""},
      {base(id) + "/preview-adjust?library_id=primary&directory_id=7", "{}", 404,
       "Directory 7 not found in library '" + library().uuid + "'"},
      {base(999) + "/preview-adjust?library_id=primary&directory_id=1", "{}", 404,
       "Image 999 not found in library '" + library().uuid + "' directory 1"},
      {base(id) + "/preview-adjust?library_id=nope&directory_id=1", "{}", 404,
       "Library 'nope' not found or not mounted"},
      {get + "&adjustment_hash=" + std::string(128, 'a') + key, "", 404,
       "No matching preview found"},
      {get + "&adjustment_hash=" + std::string(129, 'a') + key, "", 400, "Invalid adjustment hash"},
      {get + "&adjustment_hash=../x" + key, "", 400, "Invalid adjustment hash"},
      {get + "&adjustment_hash=&preview_key=", "", 400, "Invalid adjustment hash"},
      {get + "&adjustment_hash=ab&preview_key=a.b", "", 400, "Invalid preview key"},
  };
  for (const auto& c : cases) {
    // Cases that must reach the POST route without settings send "{}", because an empty body
    // selects GET.
    auto r = c.body.empty() ? client.get(c.target) : client.post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.target;
    }
  }
  // Nothing above rendered, so no preview folder was made.
  EXPECT_FALSE(fs::exists(cache()));
  // Deleting works even though the cache folder does not exist, and counts 0.
  EXPECT_EQ(client.del(get + "&adjustment_hash=ab" + key).body, R"({"deleted":0})");
  // A missing query key is the query reader's refusal.
  EXPECT_EQ(client.get(base(id) + "/preview?library_id=primary&directory_id=1&adjustment_hash=a"
                       "&preview_key=b").status,
            400);
}

}  // namespace
}  // namespace varnica::routes::images
