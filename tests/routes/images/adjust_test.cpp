// Writing adjustments back into image files through the real server and the real importer:
// every writable format keeps its format and gets the new hash and thumbnail; refusals leave
// file and row alone; failures injected after the swap leave the old or the new content under
// the image's path, never neither, and no temporary file beside it.
#include "platform/file_ops.hpp"
#include "routes/images/adjust.hpp"
#include "routes/images/adjust_fixture.hpp"
#include "services/importer/file_identity.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the adjust route over HTTP, then the functions behind it directly, and after each outcome
// compares the file on disk, the database row and the thumbnails. The tests import a picture, read
// its hash from the row and send that hash along as the guard against changed content. A
// successful write-back replaces the hash, so a test that writes repeatedly reads it again each
// time. AdjustFaults builds on the same helpers but calls resolve_adjustment_target and
// write_back_adjustments itself, because the hook that injects failures is a function argument no
// request can carry.
class AdjustWriteBack : public test::AdjustFixture {
 protected:
  std::string row(std::int64_t id, const std::string& column) {
    return dir_text(1, "SELECT " + column + " FROM images WHERE id = " + std::to_string(id));
  }
  std::string target(std::int64_t id) {
    return "/api/images/" + std::to_string(id) + "/adjust?library_id=primary&directory_id=1";
  }
  // Directory iteration has no fixed order, so the names are sorted before callers compare them
  // with a literal list. Hidden names are included, so a leftover temporary file or backup makes
  // that comparison fail.
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Thumbnails are named by the first 16 characters of the content hash, so a picture whose
  // content changes needs a thumbnail under a new name.
  bool thumbnail_of(const std::string& hash) {
    return fs::exists(library().thumbnails_dir() / (hash.substr(0, 16) + ".webp"));
  }

};

TEST_F(AdjustWriteBack, RewritesEachFormatInPlaceWithNewHashAndThumbnail) {
  struct Case {
    std::string name;
    // The number of values sets the channels written: one for grey, three for RGB, four for RGB
    // with alpha.
    std::vector<double> pixel;
    // The decoder that read_image reports for the rewritten file, which shows the stored format
    // where the unchanged file name would prove nothing.
    std::string loader;
    int bands;
  };
  const Case cases[] = {
      {"a.png", {120, 60, 30}, "pngload", 3},
      {"b.png", {120, 60, 30, 77}, "pngload", 4},
      {"c.JPG", {90}, "jpegload", 3},  // grey in, RGB out
      {"d.webp", {10, 200, 90}, "webpload", 3},
      {"e.bmp", {10, 200, 90}, "magickload", 3},
      {"f.tif", {10, 200, 90}, "tiffload", 3},
  };
  auto client = server_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / c.name;
    test::write_solid_image(file, 12, 9, c.pixel);
    const std::int64_t id = import(file);
    // Read before the request, because a successful write-back replaces it in the row. It serves
    // as the guard in the body and as the name of the thumbnail that must go.
    const std::string old_hash = row(id, "file_hash");
    // Without this the later check that the old thumbnail is gone would pass even if it had never
    // existed.
    ASSERT_TRUE(thumbnail_of(old_hash));

    auto r = client.post(target(id),
                         json{{"brightness", 20}, {"gamma", -10}, {"expected_file_hash", old_hash}}
                             .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json a = r.json();
    // Hashed from the bytes on disk, so the answer and the row are each held against the real file
    // and not just against each other.
    const std::string new_hash = *services::importer::compute_file_hash(file);
    EXPECT_NE(new_hash, old_hash);
    EXPECT_EQ(a["file_hash"], new_hash);
    EXPECT_EQ(row(id, "file_hash"), new_hash);
    // The name in the answer comes from the hash and the lower-cased extension: "c.JPG" gives
    // "jpg" and so sixteen hash characters plus ".jpg", while the file on disk stays c.JPG.
    std::string ext = fs::path(c.name).extension().string().substr(1);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(a["filename"], new_hash.substr(0, 16) + "." + ext);
    EXPECT_EQ(a["width"], 12);
    EXPECT_EQ(a["height"], 9);
    EXPECT_EQ(a["file_size"], fs::file_size(file));
    // The request named the library "primary", but the answer's address carries its uuid, along
    // with the new hash.
    EXPECT_EQ(a["url"], "/api/images/" + std::to_string(id) + "/file?directory_id=1&library_id=" +
                            library().uuid + "&file_hash=" + new_hash);
    const auto decoded = test::read_image(file);
    EXPECT_EQ(decoded.loader, c.loader);
    EXPECT_EQ(decoded.bands, c.bands);
    // Alpha must pass through brightness and gamma untouched. An exact comparison works because
    // PNG is lossless.
    if (c.bands == 4) {
      EXPECT_EQ(decoded.pixel(3, 3)[3], 77);
    }
    EXPECT_TRUE(thumbnail_of(new_hash));
    EXPECT_FALSE(thumbnail_of(old_hash));
  }
  // Only the images themselves remain beside them.
  EXPECT_EQ(folder_names(),
            (std::vector<std::string>{"a.png", "b.png", "c.JPG", "d.webp", "e.bmp", "f.tif"}));
}

TEST_F(AdjustWriteBack, RefusalsLeaveFileAndRowAlone) {
  auto client = server_.client();
  const fs::path gif = folder_ / "g.gif";
  test::write_solid_image(gif, 6, 6, {1, 2, 3});
  const std::int64_t gif_id = import(gif);
  const fs::path png = folder_ / "p.png";
  test::write_solid_image(png, 6, 6, {4, 5, 6});
  const std::int64_t png_id = import(png);
  const std::string h = row(png_id, "file_hash");
  // The same hash in capitals must count as a mismatch, since the guard compares the text exactly.
  std::string upper = h;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // A video and a file without extension, as the rows would name them.
  const fs::path vid = folder_ / "v.mp4";
  const fs::path bare = folder_ / "noext";
  // Imported as a PNG, then renamed, with the row pointed at the new path. The bytes are still a
  // valid PNG, so the refusal can only come from the extension.
  test::write_solid_image(folder_ / "v.png", 6, 6, {7, 8, 9});
  const std::int64_t vid_id = import(folder_ / "v.png");
  fs::rename(folder_ / "v.png", vid);
  dir_sql(1, "UPDATE image_files SET original_path = '" + vid.string() +
                 "' WHERE image_id = " + std::to_string(vid_id));
  test::write_solid_image(folder_ / "n.png", 6, 6, {9, 8, 7});
  const std::int64_t bare_id = import(folder_ / "n.png");
  fs::rename(folder_ / "n.png", bare);
  dir_sql(1, "UPDATE image_files SET original_path = '" + bare.string() +
                 "' WHERE image_id = " + std::to_string(bare_id));

  const std::string before = test::read_file(png);
  struct Case {
    std::int64_t id;
    json body;
    int status;
    std::string detail;
  };
  // Bodies that do not fit the request type get 422, while well-formed ones that are refused get
  // 400. The "stale" case asks for no change and is still refused, so the hash is checked before
  // the answer that nothing needs adjusting.
  const Case cases[] = {
      {gif_id, {{"brightness", 5}, {"expected_file_hash", row(gif_id, "file_hash")}}, 400,
       "Cannot adjust .gif files"},
      {vid_id, {{"brightness", 5}, {"expected_file_hash", row(vid_id, "file_hash")}}, 400,
       "Cannot adjust .mp4 files"},
      {bare_id, {{"brightness", 5}, {"expected_file_hash", row(bare_id, "file_hash")}}, 400,
       "Cannot adjust . files"},
      {png_id, {{"brightness", 5}, {"expected_file_hash", upper}}, 400,
       "Image changed since the adjustment operation started"},
      {png_id, {{"expected_file_hash", "stale"}}, 400,
       "Image changed since the adjustment operation started"},
      {png_id, {{"brightness", 201}, {"expected_file_hash", h}}, 400,
       "Brightness must be between -200 and +200"},
      {png_id, {{"brightness", 5}}, 422, ""},
      {png_id, {{"brightness", 5.5}, {"expected_file_hash", h}}, 422, ""},
      {png_id, {{"expected_file_hash", h}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = client.post(target(c.id), c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    // An empty detail means only the status is checked.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.body.dump();
    }
  }
  const auto array_body = client.post(target(png_id), "[5, 0, 0]");
  EXPECT_EQ(array_body.status, 422);
  EXPECT_EQ(array_body.body,
            "Failed to deserialize the JSON body into the target type: invalid type: array, "
            "expected struct ApplyAdjustmentRequest");
  EXPECT_EQ(client.post(target(png_id), json{{"expected_file_hash", h}}.dump()).body,
            R"({"adjusted":false,"message":"No adjustments needed"})");
  // Covers the request answered with 200 as well: with no adjustments the file must not even be
  // re-encoded.
  EXPECT_EQ(test::read_file(png), before);
  EXPECT_EQ(row(png_id, "file_hash"), h);

  // Two existing file rows: ambiguous before anything is read.
  dir_sql(1, "INSERT INTO image_files (image_id, original_path, file_exists) VALUES (" +
                 std::to_string(png_id) + ", '" + (folder_ / "copy.png").string() + "', 1)");
  auto amb = client.post(target(png_id), json{{"brightness", 5}, {"expected_file_hash", h}}.dump());
  EXPECT_EQ(detail(amb),
            "Image adjustment is ambiguous because multiple existing file paths share this image");
}

// Swapping a file raises events that a watcher could take for a deletion or a new picture. The row
// must keep its id, rating, favourite mark and tag through all of them.
TEST_F(AdjustWriteBack, RecordSurvivesRepeatedWriteBacksWithTheWatcherLive) {
  const fs::path file = folder_ / "w.png";
  test::write_solid_image(file, 16, 16, {5, 6, 7});
  const std::int64_t id = import(file);
  const std::string sid = std::to_string(id);
  main_sql("INSERT INTO tags (id, name, category) VALUES (10, 'cat', 'general')");
  dir_sql(1, "UPDATE images SET rating = 'x', is_favorite = 1 WHERE id = " + sid +
                 "; INSERT INTO image_tags (image_id, tag_id) VALUES (" + sid + ", 10)");
  // Joins the values that must survive into one string. For id 1 that is "1", rating "x", then 1
  // for the favourite mark, 1 for the tag count and 1 for file_exists, followed by the path:
  // "1x111" and the path.
  const auto record = [&] {
    return dir_text(1, "SELECT i.id || i.rating || i.is_favorite || (SELECT COUNT(*) FROM "
                       "image_tags t WHERE t.image_id = i.id) || f.file_exists || "
                       "f.original_path FROM images i JOIN image_files f ON f.image_id = i.id "
                       "WHERE i.id = " + sid);
  };
  const std::string kept = sid + "x111" + file.string();
  start_watcher(1);
  auto client = server_.client();
  // Even runs send -15 and odd runs 15, so no run is a request without adjustments. The hash is
  // read anew each time, because the one from the run before would be refused as stale.
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    auto r = client.post(target(id), json{{"brightness", run % 2 ? 15 : -15},
                                          {"expected_file_hash", row(id, "file_hash")}}
                                         .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(record(), kept);
  }
  // Let the watcher handle every event of those swaps, then look again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(record(), kept);
  // record() looks at one id only, so a second row added for the swapped file would show up just
  // here.
  EXPECT_EQ(dir_text(1, "SELECT COUNT(*) FROM images"), "1");
  EXPECT_EQ(row(id, "file_hash"), *services::importer::compute_file_hash(file));
}

// Each injected failure, with the atomic exchange and with the two-rename form.
class AdjustFaults : public AdjustWriteBack, public ::testing::WithParamInterface<bool> {
 protected:
  // The switch is set through a free function and outlives the fixture, so it is put back for the
  // tests that follow.
  void TearDown() override { platform::set_atomic_exchange_allowed(true); }

  struct Sample {
    fs::path file;
    std::int64_t id;
    std::string old_hash, old_bytes, outside;  // `outside`: what someone else would write
  };
  // An imported picture, with the exchange mode of the test's parameter.
  Sample import_sample() {
    platform::set_atomic_exchange_allowed(GetParam());
    const fs::path file = folder_ / "x.png";
    test::write_solid_image(file, 8, 8, {50, 100, 150});
    const std::int64_t id = import(file);
    const std::string bytes = test::read_file(file);
    // Differs from both the original and any adjusted version, so a later read tells whose content
    // is under the path.
    return {file, id, row(id, "file_hash"), bytes, bytes + "appended by someone"};
  }
};

// Each case stops the write-back at one step. None of them reaches a successful commit, so the row
// keeps old_hash and the same guard stays valid for the next case.
TEST_P(AdjustFaults, OldOrNewContentAlwaysUnderThePath) {
  const auto [file, id, old_hash, old_bytes, outside] = import_sample();

  struct Case {
    AdjustStep step;
    bool outside_write;  // else the step fails
    // Only the beginning is compared, since the injected reason may follow the colon.
    std::string detail_prefix;
    bool old_content;  // else the outside content
  };
  // When a step fails, the old content comes back. When someone else has written the file by the
  // Verify step, their content stays and is not replaced by the old one.
  const Case cases[] = {
      {AdjustStep::PublishThumbnail, false, "Failed to publish adjusted thumbnail: ", true},
      {AdjustStep::Verify, true, "Image changed before adjusted metadata could be committed", false},
      {AdjustStep::Commit, false, "Failed to commit adjusted metadata: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // The Verify case leaves the outside content behind. Without this reset the Commit case would
    // start from a file that no longer matches old_hash.
    test::write_file(file, old_bytes);
    auto target = resolve_adjustment_target(server_.state(), "primary", 1, id, "127.0.0.1");
    ASSERT_TRUE(target);
    // Steps other than the chosen one succeed. The outside write also returns success, so the
    // write-back has to notice the changed file by itself.
    const AdjustStepHook hook = [&](AdjustStep s) -> AppResult<void> {
      if (s != c.step) return {};
      if (c.outside_write) {
        test::write_file(file, outside);
        return {};
      }
      return AppError::internal("injected");
    };
    auto r = write_back_adjustments(*target, 1, id, {30, 0, 0}, old_hash, hook);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.detail_prefix, 0), 0u) << r.error().message();
    EXPECT_EQ(test::read_file(file), c.old_content ? old_bytes : outside);
    EXPECT_EQ(row(id, "file_hash"), old_hash);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"x.png"});
    // A name starting with a dot would be a temporary thumbnail left behind by the failed attempt.
    for (const auto& e : fs::directory_iterator(library().thumbnails_dir())) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
  }
  // With nothing injected it goes through, and the backup is gone.
  test::write_file(file, old_bytes);
  auto target = resolve_adjustment_target(server_.state(), "primary", 1, id, "127.0.0.1");
  ASSERT_TRUE(target);
  ASSERT_TRUE(write_back_adjustments(*target, 1, id, {30, 0, 0}, old_hash));
  EXPECT_EQ(row(id, "file_hash"), *services::importer::compute_file_hash(file));
  EXPECT_EQ(folder_names(), std::vector<std::string>{"x.png"});
}

// Someone writes the file and then the commit fails: the restore must not overwrite their
// content, so the old content stays in a named backup and nothing is lost.
TEST_P(AdjustFaults, OutsideWriteBeforeAFailedCommitKeepsBothContents) {
  const auto [file, id, old_hash, old_bytes, outside] = import_sample();
  auto target = resolve_adjustment_target(server_.state(), "primary", 1, id, "127.0.0.1");
  ASSERT_TRUE(target);
  // The write happens at the Commit step, after Verify has passed, so the changed file is first
  // met when the old content is to be restored.
  const AdjustStepHook hook = [&](AdjustStep s) -> AppResult<void> {
    if (s != AdjustStep::Commit) return {};
    test::write_file(file, outside);
    return AppError::internal("injected");
  };
  auto r = write_back_adjustments(*target, 1, id, {30, 0, 0}, old_hash, hook);
  ASSERT_FALSE(r);
  const std::string message = r.error().message();
  const std::string marker = "(backup preserved at ";
  const auto at = message.find(marker);
  ASSERT_NE(at, std::string::npos) << message;
  // Takes the text between the marker and the closing parenthesis. With the 21-character marker at
  // 40 in a message of 80 characters, the path starts at 61 and is 80 - 40 - 21 - 1 = 18 long,
  // which leaves out the final ")".
  const fs::path backup = message.substr(at + marker.size(), message.size() - at - marker.size() - 1);
  EXPECT_EQ(test::read_file(file), outside);
  EXPECT_EQ(test::read_file(backup), old_bytes);
  EXPECT_EQ(row(id, "file_hash"), old_hash);
}

// Bool() supplies false and true, so each TEST_P above runs once with two renames and once with
// the exchange allowed.
INSTANTIATE_TEST_SUITE_P(Modes, AdjustFaults, ::testing::Bool());

}  // namespace
}  // namespace varnica::routes::images
