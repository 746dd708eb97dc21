// The per-folder maintenance jobs and folder removal on folders in their own databases and on
// folders kept in the main database: the same results, and an act on one folder never
// touches another folder's file of the same content.
#include "app/state.hpp"
#include "db/directory_db.hpp"
#include "db/folder_storage.hpp"
#include "fixture.hpp"
#include "routes/images/imported_library_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace varnica::routes::directories::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Store = test::MaintenanceFixture::Store;

const char* store_name(Store store) {
  return store == Store::Main ? "main" : "own";
}

// Folders a and b hold the same content (picture 1, tagged "s" in each); a also holds
// picture 2 (tagged "t"): a/one.png, a/two.png and b/one.png.
struct TwoFolders {
  // Builds the same two folders for either store. The file bytes are plain text, and the picture
  // rows are written by hand instead of by an import.
  explicit TwoFolders(Store store) : f(store) {
    root_a = f.tree / "a";
    root_b = f.tree / "b";
    for (const fs::path& file : {root_a / "one.png", root_b / "one.png"}) {
      test::write_file(file, "one");
    }
    test::write_file(root_a / "two.png", "two");
    a = f.add_directory(root_a);
    b = f.add_directory(root_b);
    const auto one_a = f.add_image(a, 1);
    f.add_file(a, one_a, root_a / "one.png");
    const auto two = f.add_image(a, 2);
    f.add_file(a, two, root_a / "two.png");
    // In the main database this returns the row already made for folder a, so one_b equals one_a.
    // With own databases it is a separate row in b's database.
    const auto one_b = f.add_image(b, 1);
    f.add_file(b, one_b, root_b / "one.png");
    // One picture row for the content in the main database, so one link to "s" there.
    const bool main = store == Store::Main;
    // The tags table of the main database is filled in both modes, and its counts must fit the
    // links made below. With own databases "s" has two picture rows, one per folder, hence 2.
    sql(f.main_db(), "INSERT INTO tags (id, name, post_count) VALUES (1, 's', " +
                         std::string(main ? "1" : "2") + "), (2, 't', 1)");
    sql(f.pictures_db(a), "INSERT INTO image_tags (image_id, tag_id) VALUES (" +
                              std::to_string(one_a) + ", 1), (" + std::to_string(two) + ", 2)");
    // With the main store the link made above already covers b, as both folders share the picture
    // row. A second insert would only repeat it.
    if (!main) {
      sql(f.pictures_db(b),
          "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(one_b) + ", 1)");
    }
  }
  // ASSERT_TRUE returns from the function it stands in and so needs one returning void, which a
  // constructor is not. A failure ends this call but not the caller. It is static so that a job's
  // prepare step can use it too.
  static void sql(db::PooledConnection conn, const std::string& statement) {
    ASSERT_TRUE(conn->exec(statement)) << statement;
  }
  std::int64_t main_int(const std::string& statement) {
    return test::query_int(*f.main_db(), statement);
  }
  std::string at(std::int64_t id) const { return "/api/directories/" + std::to_string(id); }
  // Looks for the folder's own database in the primary library, without opening or creating it.
  bool has_database(std::int64_t id) const {
    return db::directory_db_exists(f.primary().directory_dbs.directories_dir(), id);
  }

  // Holds the store choice; its listed, count and pictures_db read from the matching database.
  test::MaintenanceFixture f;
  fs::path root_a, root_b;
  std::int64_t a = 0, b = 0;
};

// One maintenance act on folder a, run against both stores. The checks on folder b are the same
// for every job and live in the test, so check covers just the results for a.
struct Job {
  const char* name;
  // May be empty; the test looks before calling it.
  std::function<void(TwoFolders&)> prepare;
  std::function<test::HttpResponse(TwoFolders&)> run;
  // Called only after the status was 200, with the parsed answer.
  std::function<void(TwoFolders&, const json&)> check;
  // Set for jobs that delete folder a, since its own database is then no longer expected to exist.
  bool removes_a = false;
};

// Keeps the order given. MaintenanceFixture::listed sorts by path, so callers must name the files
// in sorted order.
std::vector<std::string> paths(std::initializer_list<fs::path> files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.string());
  return out;
}

// Takes the files but leaves the folder itself, so verify counts them as deleted and not as being
// on an offline drive.
void lose_files_of_a(TwoFolders& s) {
  fs::remove(s.root_a / "one.png");
  fs::remove(s.root_a / "two.png");
}

const Job kJobs[] = {
    {"verify", lose_files_of_a, [](TwoFolders& s) { return s.f.post(s.at(s.a) + "/verify"); },
     [](TwoFolders& s, const json& r) {
       // Both rows of a go. Thumbnail 2 goes with them because nothing else shows that picture,
       // while thumbnail 1 must survive for folder b, which the test checks afterwards.
       EXPECT_EQ(
           r, json({{"deleted", 2}, {"directory_id", s.a}, {"drive_offline", 0}, {"verified", 0}}));
       EXPECT_TRUE(s.f.listed(s.a).empty());
       EXPECT_FALSE(fs::exists(s.f.thumbnail(2)));
     }},
    {"clean-deleted", lose_files_of_a,
     [](TwoFolders& s) { return s.f.post(s.at(s.a) + "/clean-deleted"); },
     [](TwoFolders& s, const json& r) {
       EXPECT_EQ(r["removed"], 2);
       EXPECT_TRUE(s.f.listed(s.a).empty());
       EXPECT_FALSE(fs::exists(s.f.thumbnail(2)));
     }},
    {"repair",
     [](TwoFolders& s) {
       // One file is lost and the other moved below the root, so the job has to tell a missing
       // file from a moved one. Nothing is left at its old path, hence valid 0.
       fs::remove(s.root_a / "one.png");
       fs::create_directories(s.root_a / "sub");
       fs::rename(s.root_a / "two.png", s.root_a / "sub" / "two.png");
     },
     [](TwoFolders& s) { return s.f.post(s.at(s.a) + "/repair"); },
     [](TwoFolders& s, const json& r) {
       EXPECT_EQ(r["removed"], 1);
       EXPECT_EQ(r["repaired"], 1);
       EXPECT_EQ(r["valid"], 0);
       EXPECT_EQ(s.f.listed(s.a), paths({s.root_a / "sub" / "two.png"}));
       // Picture 2 has a file again, under a new path, so its thumbnail must stay.
       EXPECT_TRUE(fs::exists(s.f.thumbnail(2)));
     }},
    {"bulk-repair",
     [](TwoFolders& s) {
       fs::remove(s.root_a / "one.png");
       // No picture can match this name: the hashes made by hash_of are small numbers padded with
       // zeros.
       test::write_file(s.f.primary().thumbnails_dir() / "ffffffffffffffff.webp", "orphan");
     },
     [](TwoFolders& s) {
       return s.f.post("/api/directories/bulk-repair", json{{"directory_ids", {s.a}}}.dump());
     },
     [](TwoFolders& s, const json& r) {
       EXPECT_EQ(r["totals"]["removed"], 1);
       EXPECT_EQ(r["totals"]["valid"], 1);
       // Only the file no picture names goes: the pictures of both stores are known.
       EXPECT_EQ(r["totals"]["orphan_thumbnails"], 1);
       EXPECT_EQ(s.f.listed(s.a), paths({s.root_a / "two.png"}));
       EXPECT_TRUE(fs::exists(s.f.thumbnail(2)));
     }},
    {"prune",
     {},
     [](TwoFolders& s) { return s.f.post(s.at(s.a) + "/prune", "{}"); },
     [](TwoFolders& s, const json& r) {
       // The files are moved into a dumpster folder under a's root, not deleted, yet their rows
       // and the thumbnail of picture 2 are gone.
       EXPECT_EQ(r["moved"], 2);
       EXPECT_EQ(test::read_file(s.root_a / "dumpster" / "one.png"), "one");
       EXPECT_TRUE(s.f.listed(s.a).empty());
       EXPECT_FALSE(fs::exists(s.f.thumbnail(2)));
     }},
    {"path change", [](TwoFolders& s) { fs::create_directories(s.f.tree / "a2"); },
     [](TwoFolders& s) {
       return s.f.server.client().patch(s.at(s.a) + "/path",
                                        json{{"new_path", (s.f.tree / "a2").string()}}.dump());
     },
     [](TwoFolders& s, const json& r) {
       // The new folder was created empty, so the 2 comes from rewriting stored paths, not from
       // files found there.
       EXPECT_EQ(r["files_updated"], 2);
       EXPECT_EQ(s.f.listed(s.a),
                 paths({s.f.tree / "a2" / "one.png", s.f.tree / "a2" / "two.png"}));
     }},
    {"re-extract",
     {},
     [](TwoFolders& s) { return s.f.post(s.at(s.a) + "/reextract-metadata"); },
     [](TwoFolders& s, const json& r) {
       EXPECT_EQ(r["total_images"], 2);
       EXPECT_EQ(r["queued"], 2);
       // In the main database both folders share picture 1, so a lookup by picture alone could
       // queue b's copy. No task may name that path.
       EXPECT_EQ(s.main_int("SELECT COUNT(*) FROM task_queue WHERE task_type = 'extract_metadata' "
                            "AND payload LIKE '%" +
                            (s.root_b / "one.png").string() + "%'"),
                 0);
     }},
    {"remove",
     {},
     [](TwoFolders& s) { return s.f.server.client().del(s.at(s.a)); },
     [](TwoFolders& s, const json& r) {
       // A folder's own database goes whole; in the main database the shared picture stays.
       const int gone = s.f.store == Store::Main ? 1 : 2;
       EXPECT_EQ(r, json({{"deleted", 1},
                          {"image_count", 2},
                          {"images_removed", true},
                          {"removed_images", gone}}));
       EXPECT_FALSE(fs::exists(s.f.thumbnail(2)));
       // With own databases the count of "s" drops from 2 to 1; in the main database it stays at
       // 1, as the shared picture remains.
       EXPECT_EQ(s.main_int("SELECT post_count FROM tags WHERE id = 1"), 1);
       EXPECT_EQ(s.main_int("SELECT post_count FROM tags WHERE id = 2"), 0);
       // Deleting the folder must take its file rows along, not leave them behind without a
       // folder.
       EXPECT_EQ(s.main_int("SELECT COUNT(*) FROM image_files WHERE watch_directory_id IS NULL"),
                 0);
       EXPECT_EQ(s.main_int("SELECT COUNT(*) FROM images WHERE file_hash = '" +
                            test::MaintenanceFixture::hash_of(2) + "'"),
                 0);
       EXPECT_FALSE(s.has_database(s.a));
     },
     true},
    {"remove, keeping traces",
     {},
     [](TwoFolders& s) { return s.f.server.client().del(s.at(s.a) + "?keep_images=true"); },
     [](TwoFolders& s, const json& r) {
       EXPECT_EQ(r["images_removed"], false);
       // The number matches the plain removal even though traces are kept. What differs is that
       // thumbnail 2 and the count of tag "t" stay.
       EXPECT_EQ(r["removed_images"], s.f.store == Store::Main ? 1 : 2);
       EXPECT_TRUE(fs::exists(s.f.thumbnail(2)));
       EXPECT_EQ(s.main_int("SELECT post_count FROM tags WHERE id = 2"), 1);
       EXPECT_EQ(s.main_int("SELECT COUNT(*) FROM image_files WHERE watch_directory_id IS NULL"),
                 0);
     },
     true},
    {"remove as a parent's child",
     [](TwoFolders& s) {
       // Only a gets the parent path, so removing the children of /p must leave b's row as the
       // single one.
       TwoFolders::sql(
           s.f.main_db(),
           "UPDATE watch_directories SET parent_path = '/p' WHERE id = " + std::to_string(s.a));
     },
     [](TwoFolders& s) {
       // This DELETE carries a JSON body, so the request is spelled out in full instead of using
       // del.
       return s.f.server.client().request("DELETE", "/api/directories/parents",
                                          R"({"path":"/p","remove_children":true})",
                                          {{"content-type", "application/json"}});
     },
     [](TwoFolders& s, const json& r) {
       EXPECT_EQ(r["removed"], 1);
       EXPECT_EQ(s.main_int("SELECT COUNT(*) FROM image_files WHERE watch_directory_id IS NULL"),
                 0);
       EXPECT_EQ(s.main_int("SELECT COUNT(*) FROM watch_directories"), 1);
     },
     true},
};

// Each job gets a fresh TwoFolders, so none sees the effects of an earlier one. After its own
// check come the common ones: b still lists its file, and its content, thumbnail and picture row
// are intact.
TEST(EitherStore, AJobOnOneFolderLeavesTheOtherFoldersFile) {
  for (const Store store : {Store::Own, Store::Main}) {
    for (const Job& job : kJobs) {
      // Names the job and store in any failure below, which the shared assertions could not tell
      // apart.
      SCOPED_TRACE(std::string(job.name) + " in " + store_name(store));
      TwoFolders s(store);
      // Calling an empty std::function would throw.
      if (job.prepare) job.prepare(s);
      const auto r = job.run(s);
      ASSERT_EQ(r.status, 200) << r.body;
      job.check(s, r.json());

      EXPECT_EQ(s.f.listed(s.b), paths({s.root_b / "one.png"}));
      EXPECT_EQ(test::read_file(s.root_b / "one.png"), "one");
      EXPECT_TRUE(fs::exists(s.f.thumbnail(1)));
      EXPECT_EQ(s.f.count(s.b, "SELECT COUNT(*) FROM images WHERE file_hash = '" +
                                   test::MaintenanceFixture::hash_of(1) + "'"),
                1);
      // With the main store no job may create a database for either folder as a side effect.
      if (store == Store::Main) {
        EXPECT_FALSE(s.has_database(s.a));
        EXPECT_FALSE(s.has_database(s.b));
      } else if (!job.removes_a) {
        EXPECT_TRUE(s.has_database(s.a));
      }
    }
  }
}

// One folder watched by two libraries: the mounted library's copy goes with its pictures,
// whichever store either side keeps them in.
TEST(EitherStore, DeduplicationAcrossLibraries) {
  // The first store is that of the primary library's copy, which is kept; the second is that of
  // the mounted library's copy, which goes.
  const std::pair<Store, Store> cases[] = {
      {Store::Main, Store::Own}, {Store::Own, Store::Main}, {Store::Main, Store::Main}};
  for (const auto& [kept_store, removed_store] : cases) {
    SCOPED_TRACE(std::string("kept in ") + store_name(kept_store) + ", removed from " +
                 store_name(removed_store));
    test::MaintenanceFixture f;
    db::Library& mounted = f.mount_library("Mounted");
    const fs::path folder = f.tree / "shared";
    test::write_file(folder / "one.png", "one");

    // The fixture reads store at each call, so it has to be switched before the rows of each copy
    // are made.
    f.store = kept_store;
    const auto kept = f.add_directory(folder);
    f.add_file(kept, f.add_image(kept, 1), folder / "one.png");
    f.store = removed_store;
    const auto removed = f.add_directory(folder, true, &mounted);
    f.add_file(removed, f.add_image(removed, 1, false, &mounted), folder / "one.png", false,
               &mounted);

    const auto r = f.post("/api/directories/dedup");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["removed"], 1);
    // The mounted library's main database must hold no trace of the folder, whichever store its
    // pictures were in. A database of its own must be gone as well.
    EXPECT_EQ(test::query_int(*f.main_db(&mounted), "SELECT COUNT(*) FROM watch_directories"), 0);
    EXPECT_EQ(test::query_int(*f.main_db(&mounted), "SELECT COUNT(*) FROM image_files"), 0);
    EXPECT_EQ(test::query_int(*f.main_db(&mounted), "SELECT COUNT(*) FROM images"), 0);
    EXPECT_FALSE(db::directory_db_exists(mounted.directory_dbs.directories_dir(), removed));
    // listed picks the database by store, which still points to the removed side, so it is set
    // back first.
    f.store = kept_store;
    EXPECT_EQ(f.listed(kept), paths({folder / "one.png"}));
    EXPECT_TRUE(fs::exists(folder / "one.png"));
  }
}

// A library moved into the main database by the real migration, its sources deleted.
class MigratedFolders : public test::ImportedLibraryTest {};

TEST_F(MigratedFolders, VerifyAndRemoveActOnTheirFolderOnly) {
  const fs::path one = add_directory(1), two = add_directory(2);
  // Real images this time, since they go through the import. The copy is byte for byte, so both
  // folders hold the same content, while own.png exists in the first folder alone.
  test::write_solid_image(one / "same.png", 40, 30, {200, 0, 0});
  fs::copy_file(one / "same.png", two / "same.png");
  test::write_solid_image(one / "own.png", 40, 30, {0, 200, 0});
  for (const auto& [dir, file] : std::vector<std::pair<std::int64_t, fs::path>>{
           {1, one / "same.png"}, {1, one / "own.png"}, {2, two / "same.png"}}) {
    import(dir, file);
  }
  migrate_and_delete_sources();
  for (const std::int64_t id : {1, 2}) {
    auto main = *library().pool->get();
    // Makes sure that the migration really switched both folders; otherwise the rest would test
    // the wrong store.
    EXPECT_EQ(db::read_folder_storage(*main, library().directory_dbs.directories_dir(), id).value(),
              db::FolderStorage::MainDatabase);
  }
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM images"), 2);  // one picture per content
  // Reads the folder anew on each call, as the jobs below change it.
  const auto thumbnails = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(library().thumbnails_dir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const auto before = thumbnails();
  // Three files but two contents, and one thumbnail for each content.
  ASSERT_EQ(before.size(), 2u);

  fs::remove(one / "own.png");
  // own.png was lost and same.png is still there: one deleted, one verified. The thumbnail of
  // own.png goes too.
  EXPECT_EQ(call("POST", "/api/directories/1/verify"),
            json({{"deleted", 1}, {"directory_id", 1}, {"drive_offline", 0}, {"verified", 1}}));
  EXPECT_EQ(thumbnails().size(), 1u);

  // The first folder has one image left, and the second folder still uses it, so no picture is
  // removed.
  EXPECT_EQ(
      call("DELETE", "/api/directories/1"),
      json({{"deleted", 1}, {"image_count", 1}, {"images_removed", true}, {"removed_images", 0}}));
  EXPECT_EQ(thumbnails().size(), 1u);  // the second folder's picture still shows it
  const json left = get("/api/images?directory_id=2");
  ASSERT_EQ(left["total"], 1) << left.dump();
  EXPECT_EQ(left["images"][0]["file_path"], (two / "same.png").string());
  EXPECT_TRUE(fs::exists(two / "same.png"));
  EXPECT_TRUE(fs::exists(one / "same.png"));  // removing a folder never touches its files
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM image_files"), 1);
  // Neither job may have created a database for a folder whose pictures live in the main one.
  EXPECT_TRUE(fs::is_empty(library().directory_dbs.directories_dir()));
}

}  // namespace
}  // namespace varnica::routes::directories::maintenance
