// Curation discard and restore through the real server with the directory watcher live: the
// files move into the dumpster and back, and the record keeps its id, tags, rating and
// favourite however often it is done.
#include "routes/images/curation.hpp"
#include "routes/images/library_routes_fixture.hpp"
#include "services/directory_watcher/expected_changes.hpp"
#include "services/images/curation.hpp"
#include "services/importer/import.hpp"
#include "support/image_fixture.hpp"

#include <thread>

namespace varnica::routes::images {
namespace {

using services::images::dumpster_target_path;

namespace fs = std::filesystem;
using nlohmann::json;

// One watched folder with one imported picture in a subfolder, so that moves must also keep the
// relative path "sub/a.png". record() reads the row as it is and kept() builds what it must be;
// the tests compare the two.
class Curation : public test::LibraryRoutesTest {
 protected:
  void SetUp() override {
    folder_ = media_.path() / "watched";
    fs::create_directories(folder_ / "sub");
    main_sql("INSERT INTO watch_directories (id, path, name) VALUES (1, '" + folder_.string() +
             "', 'w');"
             "INSERT INTO tags (id, name, category) VALUES (10, 'cat', 'general')");
    test::write_solid_image(folder_ / "sub" / "a.png", 16, 16, {5, 6, 7});
    auto outcome = services::importer::import_file(server_.state().events->library, library(),
                                                   (folder_ / "sub" / "a.png").string(), 1, true);
    // A fatal failure in SetUp skips the test body, so no test runs with id_ still 0, and the
    // dereference below is reached only with a value.
    ASSERT_TRUE(outcome && outcome->image_id);
    id_ = *outcome->image_id;
    // Marks that a record dropped and imported anew would lose, so record() can tell a kept row
    // from a replaced one.
    dir_sql(1, "UPDATE images SET rating = 'x', is_favorite = 1 WHERE id = " + std::to_string(id_) +
                   "; INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(id_) +
                   ", 10)");
  }
  test::HttpResponse post(const std::string& action, const json& body) {
    return server_.client().post("/api/images/" + std::to_string(id_) + "/curation-" + action,
                                 body.dump());
  }
  // Joins everything that must survive into one string. For id 1 it is "1", rating "x", favourite
  // "1", tag count "1", the path, then "-". COALESCE is needed because joining a NULL with ||
  // would make the whole string NULL.
  std::string record() {
    return dir_text(1,
                    "SELECT i.id || i.rating || i.is_favorite || (SELECT COUNT(*) FROM "
                    "image_tags t WHERE t.image_id = i.id) || f.original_path || "
                    "COALESCE(f.curation_original_path, '-') FROM images i JOIN image_files f "
                    "ON f.image_id = i.id WHERE i.id = " +
                        std::to_string(id_));
  }
  // The record of a picture that is not discarded: "x11" is the rating, the favourite flag and one
  // tag, and the closing "-" means no curation path is left behind.
  std::string kept(const fs::path& path) {
    return std::to_string(id_) + "x11" + path.string() + "-";
  }

  test::TempDir media_;
  fs::path folder_;
  std::int64_t id_ = 0;
};

// Each round moves the file out and back while the watcher sees the same folder, so repeating it
// gives a badly timed event many chances to drop or duplicate the record.
TEST_F(Curation, DiscardAndRestoreKeepTheRecordWithTheWatcherLive) {
  start_watcher(1);
  const fs::path original = folder_ / "sub" / "a.png";
  const fs::path dumped = folder_ / "dumpster" / "sub" / "a.png";
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    // A dumpster path of blanks counts as none given, so the file goes to the dumpster inside the
    // watched folder.
    auto discarded = post("discard", {{"directory_id", 1}, {"dumpster_path", "  "}});
    ASSERT_EQ(discarded.body,
              R"({"discarded":true,"image_id":)" + std::to_string(id_) + R"(,"moved_files":1})");
    EXPECT_TRUE(fs::exists(dumped));
    // A second discard is refused and must not disturb the curation path that the restore below
    // depends on.
    EXPECT_EQ(detail(post("discard", {{"directory_id", 1}})),
              "Image file not found or already discarded");
    auto restored = post("restore", {{"directory_id", 1}, {"library_id", "primary"}});
    ASSERT_EQ(restored.body,
              R"({"image_id":)" + std::to_string(id_) + R"(,"restored":true,"restored_files":1})");
    EXPECT_TRUE(fs::exists(original));
    // Fatal, so the run stops at the first round that changes the record.
    ASSERT_EQ(record(), kept(original));
  }
  // Let the watcher handle every event of those moves, then look again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(record(), kept(original));
  // One row means the watcher imported no second picture, neither from the dumpster nor from the
  // original place.
  EXPECT_EQ(dir_text(1, "SELECT COUNT(*) FROM images"), "1");
}

TEST_F(Curation, RefusalsLeaveEveryFileInPlace) {
  const fs::path original = folder_ / "sub" / "a.png";
  // A file already at the dumpster place.
  test::write_file(folder_ / "dumpster" / "sub" / "a.png", "other");
  auto refused = post("discard", {{"directory_id", 1}});
  EXPECT_EQ(detail(refused), "Refusing to overwrite existing file: " +
                                 (folder_ / "dumpster" / "sub" / "a.png").string());
  EXPECT_TRUE(fs::exists(original));
  EXPECT_EQ(test::read_file(folder_ / "dumpster" / "sub" / "a.png"), "other");

  struct Case {
    json body;
    std::string detail;
  };
  // A dumpster path must be absolute, hold no ".." and stay out of the library's thumbnails
  // folder. The last two cases give no dumpster path and fail on looking up the directory or the
  // library, before the file still lying at the default place could matter.
  const Case cases[] = {
      {{{"directory_id", 1}, {"dumpster_path", "relative/bin"}}, "Invalid dumpster path"},
      {{{"directory_id", 1}, {"dumpster_path", "/tmp/a/../b"}}, "Invalid dumpster path"},
      {{{"directory_id", 1}, {"dumpster_path", (library().root / "thumbnails").string()}},
       "Invalid dumpster path"},
      {{{"directory_id", 9}}, "Watch directory not found"},
      {{{"directory_id", 1}, {"library_id", "nope"}}, "Library 'nope' not found or not mounted"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(post("discard", c.body)), c.detail) << c.body;
  // A file does lie in the dumpster here, but the record was never discarded: restore goes by the
  // record and not by what the folder holds.
  EXPECT_EQ(detail(post("restore", {{"directory_id", 1}})), "Discarded image file not found");

  // A dumpster folder of the client's: <dumpster>/<library uuid>/<directory id>/sub/a.png.
  const fs::path bin = media_.path() / "bin";
  // The default place is still taken by the other file, so this discard succeeds only because it
  // goes elsewhere.
  ASSERT_EQ(post("discard", {{"directory_id", 1}, {"dumpster_path", bin.string()}}).status, 200);
  const fs::path placed = bin / library().uuid / "1" / "sub" / "a.png";
  EXPECT_TRUE(fs::exists(placed));
  // Restoring over a new file at the former path moves nothing.
  test::write_file(original, "new");
  // The request names no dumpster; the server finds the file through the record.
  EXPECT_EQ(detail(post("restore", {{"directory_id", 1}})),
            "Cannot restore because the original path already exists: " + original.string());
  EXPECT_TRUE(fs::exists(placed));
  fs::remove(original);
  // The refused restore left the record discarded, so the same request works once the path is
  // free.
  EXPECT_EQ(post("restore", {{"directory_id", 1}}).status, 200);
  EXPECT_TRUE(fs::exists(original));
}

TEST(CurationPaths, DumpsterPlaces) {
  const std::string uuid = "u-1";
  struct Case {
    std::string file;
    std::optional<std::string> dumpster;
    std::string place;  // "" for "Invalid source path"
  };
  // A file under the folder keeps its relative path, and a given dumpster puts the uuid and the
  // directory id 7 before it. A file outside the folder, or the folder path itself, keeps only its
  // last name. The last two paths end in ".." and in nothing, so there is no name to use.
  const Case cases[] = {
      {"/w/sub/a.png", std::nullopt, "/w/dumpster/sub/a.png"},
      {"/w/sub/a.png", "/bin", "/bin/u-1/7/sub/a.png"},
      {"/elsewhere/a.png", std::nullopt, "/w/dumpster/a.png"},
      {"/w", std::nullopt, "/w/dumpster/w"},
      {"/w/sub/..", std::nullopt, ""},
      {"/", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto place = dumpster_target_path(
        c.file, "/w", c.dumpster ? std::optional<fs::path>(*c.dumpster) : std::nullopt, uuid, 7);
    EXPECT_EQ(place ? place->string() : std::string(), c.place) << c.file;
    if (!place) {
      EXPECT_EQ(place.error().message(), "Invalid source path");
    }
  }
}

TEST(ExpectedChanges, PathsStayExpectedForTheGraceTimeOnly) {
  // With a grace time of zero, a path is expected only while a guard for it lives.
  services::directory_watcher::ExpectedChanges set(std::chrono::milliseconds(0));
  {
    auto guard = set.expect({"/a", "/b"});
    EXPECT_TRUE(set.is_expected("/a"));
    EXPECT_FALSE(set.is_expected("/c"));
    // Guards may overlap on one path; it stops being expected once both are gone at the end of
    // this block.
    auto second = set.expect({"/a"});
  }
  EXPECT_FALSE(set.is_expected("/a")) << "no grace left";
  services::directory_watcher::ExpectedChanges lasting(std::chrono::hours(1));
  { auto guard = lasting.expect({"/a"}); }
  // The guard is already destroyed, so only the hour of grace keeps the path expected. That covers
  // watcher events that arrive after a move has finished.
  EXPECT_TRUE(lasting.is_expected("/a"));
}

}  // namespace
}  // namespace varnica::routes::images
