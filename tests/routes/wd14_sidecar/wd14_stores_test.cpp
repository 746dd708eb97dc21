// The tag-file routes on a library whose folders keep their own databases and on the same
// library migrated into the main database: import, export and absorb reach the folder's
// pictures in either store, a picture two main folders share carries its tags into both
// folders' tag files, and a second library with the same folder and picture ids stays apart.
#include "routes/primary_library/both_stores_fixture.hpp"
#include "support/library_sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace varnica::routes::wd14_sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Store;

// Gives the tests short calls to the sidecar routes and short reads of the counters they keep.
// Pictures come from the base fixture: folder 1 answers for a, b and s, folder 2 for c and s, and
// a.png already carries the tag "cat".
class Wd14Stores : public test::BothStoresLibrary {
 protected:
  void install() {
    call("POST", "/api/addons/wd14-sidecar/install", 200, R"({"accepted_license": false})");
  }
  // Opening for output truncates, so a second write replaces the old text. The temporary stream
  // closes at the end of the statement, which puts the bytes on disk before the next request reads
  // them.
  static void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as "", so the checks for empty text rely on the
  // sidecars_written count to show that the file was made.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The overwrite key is left out of the body unless it is asked for, so plain calls run on the
  // route's own default.
  json run(const std::string& op, const json& selections, bool overwrite = false) {
    json body = {{"directories", selections}};
    if (overwrite) body["overwrite"] = true;
    return call("POST", "/api/settings/wd14-sidecar/" + op, 200, body.dump());
  }
  static json primary(std::vector<int> dirs) {
    json list = json::array();
    for (int d : dirs) list.push_back({{"library_id", "primary"}, {"directory_id", d}});
    return list;
  }
  // The status of each result by its sidecar's path.
  static std::map<std::string, std::string> statuses(const json& answer) {
    // Keyed and sorted by path, so comparisons do not depend on the order of the results; a path
    // reported twice would keep its last status.
    std::map<std::string, std::string> out;
    for (const auto& r : answer.at("results")) out[r.at("sidecar_path")] = r.at("status");
    return out;
  }
  // The name is pasted into the SQL text, so pass plain words without quotes.
  std::int64_t post_count(const std::string& name) {
    return main_int("SELECT post_count FROM tags WHERE name = '" + name + "'");
  }
  std::int64_t tagged_count(int d) {
    return main_int("SELECT tagged_count FROM watch_directories WHERE id = " + std::to_string(d));
  }
  std::string txt(int d, const std::string& stem) { return (folder(d) / (stem + ".txt")).string(); }
};

// The steps build on each other: the export needs the tags the import made, and the absorb reads
// the files the export left behind.
TEST_P(Wd14Stores, ImportExportAndAbsorbReachTheFolderPictures) {
  install();
  write(folder(1) / "a.txt", "dog");
  write(folder(2) / "s.txt", "sky");
  const json imported = run("import", primary({1, 2}));
  // Three pictures in folder 1 and two in folder 2; the shared s.png counts once per folder, even
  // when the main database holds it as one picture.
  EXPECT_EQ(imported.at("summary").at("media_candidates"), 5);
  EXPECT_EQ(statuses(imported),
            (std::map<std::string, std::string>{{txt(1, "a"), "imported"},
                                                {txt(1, "b"), "skipped_missing"},
                                                {txt(1, "s"), "skipped_missing"},
                                                {txt(2, "c"), "skipped_missing"},
                                                {txt(2, "s"), "imported"}}));
  EXPECT_EQ(post_count("dog"), 1);
  EXPECT_EQ(post_count("sky"), 1);
  // No file named it: recounted only by the migration's clean-up, which counts its one link.
  EXPECT_EQ(post_count("cat"), in_main() ? 1 : 0);
  // Folder 1's s.png is the picture folder 2's sidecar tagged, in the main database.
  EXPECT_EQ(tagged_count(1), in_main() ? 2 : 1);
  EXPECT_EQ(tagged_count(2), 1);

  // a.txt already exists with only "dog" in it, so the export has to overwrite to bring in "cat"
  // as well.
  const json exported = run("export", primary({1}), /*overwrite=*/true);
  // Pictures without tags get a file too, an empty one, which is why b counts here.
  EXPECT_EQ(exported.at("summary").at("sidecars_written"), 3) << exported.dump();
  EXPECT_EQ(read(folder(1) / "a.txt"), "cat, dog\n");
  EXPECT_EQ(read(folder(1) / "b.txt"), "");
  EXPECT_EQ(read(folder(1) / "s.txt"), in_main() ? "sky\n" : "");

  write(folder(1) / "b.txt", "red");
  const json absorbed = run("absorb", primary({1}));
  EXPECT_EQ(statuses(absorbed)[txt(1, "b")], "absorbed");
  // The exported a.txt and s.txt go as well as b.txt. With separate stores s.txt is empty at this
  // point and is still removed.
  EXPECT_EQ(absorbed.at("summary").at("sidecars_removed"), 3);
  EXPECT_FALSE(fs::exists(folder(1) / "b.txt"));
  EXPECT_EQ(post_count("red"), 1);
  // The exported a.txt named "cat", so absorbing it recounts the tag, and both stores now agree on
  // 1.
  EXPECT_EQ(post_count("cat"), 1);
  // b.png has joined the tagged pictures: a and b with separate stores, a, b and s in the main
  // database.
  EXPECT_EQ(tagged_count(1), in_main() ? 3 : 2);
  EXPECT_EQ(store_int(1, "SELECT COUNT(*) FROM image_tags WHERE image_id = " +
                             std::to_string(picture(1, "b.png"))),
            1);
  expect_no_own_database();
}

// Both libraries have a directory 1 holding an a.png, so a lookup that dropped the library id
// would put "dog" or "moon" in the wrong place.
TEST_P(Wd14Stores, ALibraryWithTheSameIdsStaysApart) {
  install();
  const test::TempDir other;
  const json created = call(
      "POST", "/api/libraries", 200,
      json({{"path", (other.path() / "lib").string()}, {"name", "Second"}, {"create_new", true}})
          .dump());
  const std::string uuid = created.at("uuid");
  auto second = server_.state().libraries.get_library(uuid);
  ASSERT_TRUE(second);
  const fs::path folder2 = other.path() / "media";
  fs::create_directories(folder2);
  // The id is set by hand to 1 to collide with the primary library's first folder.
  test::main_exec(
      *second, "INSERT INTO watch_directories (id, path) VALUES (1, '" + folder2.string() + "')");
  test::write_solid_image(folder2 / "a.png", 20, 20, {1, 2, 3});
  auto outcome = services::importer::import_file(server_.state().events->library, *second,
                                                 (folder2 / "a.png").string(), 1, false);
  ASSERT_TRUE(outcome && outcome->image_id);
  write(folder(1) / "a.txt", "dog");
  write(folder2 / "a.txt", "moon");

  json selections = primary({1});
  selections.push_back({{"library_id", uuid}, {"directory_id", 1}});
  const json imported = run("import", selections);
  EXPECT_EQ(imported.at("summary").at("sidecars_succeeded"), 2) << imported.dump();
  EXPECT_EQ(post_count("dog"), 1);
  // Each tag must be absent from the other library's table altogether, not just have a count of
  // zero there.
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags WHERE name = 'moon'"), 0);
  EXPECT_EQ(test::main_int(*second, "SELECT post_count FROM tags WHERE name = 'moon'"), 1);
  EXPECT_EQ(test::main_int(*second, "SELECT COUNT(*) FROM tags WHERE name = 'dog'"), 0);

  run("export", selections, /*overwrite=*/true);
  EXPECT_EQ(read(folder(1) / "a.txt"), "cat, dog\n");
  EXPECT_EQ(read(folder2 / "a.txt"), "moon\n");
  expect_no_own_database();
}

// Runs each test once per store; in_main() picks the expected numbers where the two differ.
INSTANTIATE_TEST_SUITE_P(Stores, Wd14Stores, ::testing::Values(Store::Own, Store::Main),
                         test::store_name);

}  // namespace
}  // namespace varnica::routes::wd14_sidecar
