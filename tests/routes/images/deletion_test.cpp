// Deleting images through the real server: a named directory's image with its files, count,
// thumbnail and preview frames, and batches of ids across directory databases that repeat
// ids, share hashes and sit beside a legacy main-database row.
#include "routes/images/library_routes_fixture.hpp"
#include "routes/primary_library/both_stores_fixture.hpp"
#include "support/image_fixture.hpp"

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pictures are inserted straight into the directory databases while their files live in a
// temporary folder outside the watched paths '/a' and '/b', so deletion has to find a file by its
// recorded path.
class ImageDeletion : public test::LibraryRoutesTest {
 protected:
  // Makes one file and one row in each of images, image_files and image_tags, which rows() then
  // reports as "111". It leaves image_count alone, so a test that checks the count sets it itself.
  void add_image(int dir, int id, const std::string& hash, const std::string& file) {
    test::write_file(media_ / file, "bytes of " + file);
    dir_sql(dir, "INSERT INTO images (id, filename, file_hash) VALUES (" + std::to_string(id) +
                     ", '" + file + "', '" + hash + "');" +
                     "INSERT INTO image_files (image_id, original_path) VALUES (" +
                     std::to_string(id) + ", '" + (media_ / file).string() + "');" +
                     "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(id) +
                     ", 1);");
  }
  // Thumbnails are named by hash alone, so pictures with the same content share one file. An
  // existing file is left as it is.
  fs::path thumbnail(const std::string& hash) {
    const fs::path p = library().thumbnails_dir() / (hash + ".webp");
    if (!fs::exists(p)) test::write_file(p, "webp");
    return p;
  }
  // Preview frames are a folder per hash, shared between pictures in the same way as the
  // thumbnail.
  fs::path preview(const std::string& hash) {
    const fs::path p = library().root / "previews" / hash;
    fs::create_directories(p);
    test::write_file(p / "frame_0.webp", "w");
    return p;
  }
  // Three counts joined: images, file rows, tag rows. "111" is an untouched picture and "000" one
  // deleted with its dependent rows; a digit left over, as in "001", would point to an orphaned
  // tag row.
  std::string rows(int dir, int id) {
    return dir_text(dir, "SELECT (SELECT COUNT(*) FROM images WHERE id = " + std::to_string(id) +
                             ") || (SELECT COUNT(*) FROM image_files WHERE image_id = " +
                             std::to_string(id) +
                             ") || (SELECT COUNT(*) FROM image_tags WHERE image_id = " +
                             std::to_string(id) + ")");
  }

  const std::string shared_ = "aaaaaaaaaaaaaaaa";
  test::TempDir media_;
};

// Two directories each hold an image 1 with the same hash. Deleting the first must leave the
// shared thumbnail and frames, and deleting the second must remove them.
TEST_F(ImageDeletion, SingleDeleteKeepsSharedThumbnailsUntilTheLastImageGoes) {
  // Directory 2 starts at 0 although it gets a picture, so its deletion below shows that the
  // cached count stops at 0 instead of going to -1.
  main_sql(
      "INSERT INTO watch_directories (id, path, image_count) VALUES (1, '/a', 1), (2, '/b', 0)");
  add_image(1, 1, shared_, "one.png");
  add_image(2, 1, shared_, "two.png");
  const fs::path thumb = thumbnail(shared_);
  const fs::path frames = preview(shared_);
  auto client = server_.client();

  EXPECT_EQ(client.del("/api/images/1?directory_id=1&library_id=primary&delete_file=true").body,
            R"({"deleted":true})");
  EXPECT_EQ(rows(1, 1), "000");
  EXPECT_EQ(rows(2, 1), "111") << "the same id in the other directory is another image";
  EXPECT_FALSE(fs::exists(media_ / "one.png"));
  EXPECT_TRUE(fs::exists(thumb) && fs::exists(frames)) << "the other image still shows them";
  EXPECT_EQ(main_text("SELECT image_count FROM watch_directories WHERE id = 1"), "0");

  // The library is named by its uuid here and as "primary" above; both must reach the same one.
  EXPECT_EQ(client.del("/api/images/1?directory_id=2&library_id=" + library().uuid).status, 200);
  EXPECT_TRUE(fs::exists(media_ / "two.png")) << "files stay without delete_file";
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_FALSE(fs::exists(frames));
  EXPECT_EQ(main_text("SELECT image_count FROM watch_directories WHERE id = 2"), "0");

  struct Refusal {
    std::string target;
    int status;
    std::string detail;
  };
  // The parameters are checked in order: directory, library, then the lookups. Image 1 of
  // directory 1 is "not found" because it was deleted above.
  const Refusal refusals[] = {
      {"/api/images/1", 400, "directory_id is required"},
      {"/api/images/1?directory_id=1", 400, "library_id is required"},
      {"/api/images/1?directory_id=7&library_id=primary", 404, "Directory not found"},
      {"/api/images/1?directory_id=1&library_id=primary", 404, "Image not found"},
      {"/api/images/1?directory_id=1&library_id=nope", 404,
       "Library 'nope' not found or not mounted"},
  };
  for (const auto& r : refusals) {
    auto answer = client.del(r.target);
    EXPECT_EQ(answer.status, r.status) << r.target;
    EXPECT_EQ(detail(answer), r.detail) << r.target;
  }
  // The flag takes "true" but not "1"; a bad value refuses the request instead of being read as
  // false.
  EXPECT_EQ(client.del("/api/images/1?directory_id=1&library_id=primary&delete_file=1").status,
            400);
  // Asking for an unknown directory must not create an empty database file for it.
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "7.db"));
}

TEST_F(ImageDeletion, BatchDeletesExactlyTheNamedPicturesAndRefusesAmbiguousIds) {
  // Image 1 of the main database shares its id with image 1 of directory 1, while 9 is held by the
  // main database alone.
  main_sql(
      "INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b');"
      "INSERT INTO images (id, filename, file_hash) VALUES (1, 'legacy1', 'm1'), (9, 'legacy9', "
      "'m9');");
  add_image(1, 1, "1111111111111111", "d1i1.png");
  add_image(1, 2, shared_, "d1i2.png");
  add_image(2, 2, "2222222222222222", "d2i2.png");
  add_image(2, 3, shared_, "d2i3.png");
  const fs::path thumb = thumbnail(shared_);
  auto client = server_.client();

  // Id 1 is held by directory 1 and the main database, id 2 by both directories: a bare id
  // that names two pictures refuses the whole request before anything is deleted.
  for (const auto& [ids, id] : {std::pair{"[3,1]", "1"}, std::pair{"[2]", "2"}}) {
    // In "[3,1]" the unambiguous 3 comes first, so finding it untouched below shows that all ids
    // are checked before the first deletion.
    auto refused = client.post("/api/images/batch/delete",
                               std::string(R"({"delete_files":true,"image_ids":)") + ids + "}");
    EXPECT_EQ(refused.status, 400) << ids;
    EXPECT_EQ(detail(refused),
              std::string("Image id ") + id + " names images in several directories");
  }
  EXPECT_EQ(rows(2, 3), "111");
  EXPECT_TRUE(fs::exists(media_ / "d2i3.png"));

  // Unambiguous bare ids still work: each occurrence once, in the one database holding it.
  auto answer =
      client.post("/api/images/batch/delete", R"({"image_ids":[3,3,9,404],"delete_files":true})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Of [3,3,9,404], the first 3 and the 9 are deleted. The second 3 finds nothing any more and 404
  // never existed, so 2 are deleted, 2 are errors, and the total counts the repeat.
  EXPECT_EQ(answer.body,
            R"({"deleted":2,"errors":[{"error":"Not found: Image not found","id":3},)"
            R"({"error":"Not found: Image not found","id":404}],"total_requested":4})");
  EXPECT_EQ(rows(2, 3), "000");
  EXPECT_FALSE(fs::exists(media_ / "d2i3.png"));
  EXPECT_EQ(main_text("SELECT COUNT(*) FROM images WHERE id = 9"), "0");
  EXPECT_TRUE(fs::exists(thumb)) << "image 2 of directory 1 still shows it";

  // Addresses: directory 1's image 1 and the main database's image 1 are two pictures.
  answer = client.post("/api/images/batch/delete", R"({"delete_files":true,"items":[
      {"directory_id":1,"image_id":1},
      {"library_id":"primary","directory_id":null,"image_id":1},
      {"library_id":"primary","directory_id":7,"image_id":2},
      {"library_id":"nope","directory_id":1,"image_id":2}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json a = answer.json();
  // The first two addresses are deleted: one leaves out library_id, the other has an explicit null
  // directory_id, which means the main database. The other two fail on an unknown directory and an
  // unknown library.
  EXPECT_EQ(a["deleted"], 2);
  EXPECT_EQ(a["total_requested"], 4);
  // Errors for addresses repeat the directory and library beside the id, since the id alone would
  // not tell which picture failed.
  EXPECT_EQ(a["errors"].dump(),
            R"([{"directory_id":7,"error":"Not found: Directory not found","id":2,)"
            R"("library_id":"primary"},{"directory_id":1,"error":)"
            R"("Not found: Library 'nope' not found or not mounted","id":2,"library_id":"nope"}])");
  EXPECT_EQ(rows(1, 1), "000");
  EXPECT_FALSE(fs::exists(media_ / "d1i1.png"));
  EXPECT_EQ(main_text("SELECT COUNT(*) FROM images WHERE id = 1"), "0");
  // The failed addresses both named image 2, and neither fell back to a picture with that id
  // elsewhere.
  EXPECT_EQ(rows(1, 2), "111");
  EXPECT_EQ(rows(2, 2), "111");

  EXPECT_EQ(client.post("/api/images/batch/delete", R"({"image_ids":[]})").body,
            R"({"deleted":0,"errors":[],"total_requested":0})");
  for (const char* bad :
       {R"({"delete_files":true})", R"({"items":[{"image_id":1}]})",
        R"({"items":[],"image_ids":[]})", R"({"items":[{"directory_id":"1","image_id":1}]})"}) {
    // Refused are a body with neither list, an address without directory_id (the main database
    // needs an explicit null), both lists together, and a directory id given as a string.
    EXPECT_EQ(client.post("/api/images/batch/delete", bad).status, 422) << bad;
  }
}

TEST_F(ImageDeletion, HiddenDirectoriesLoseNothing) {
  main_sql("INSERT INTO watch_directories (id, path, family_safe) VALUES (1, '/a', 0)");
  add_image(1, 5, "5555555555555555", "five.png");
  // Locking family mode hides directories whose family_safe is 0, and a hidden one must answer
  // just as if it did not exist.
  server_.state().family_mode_locked = true;
  auto client = server_.client();
  EXPECT_EQ(detail(client.del("/api/images/5?directory_id=1&library_id=primary")),
            "Directory not found");
  EXPECT_EQ(client.post("/api/images/batch/delete", R"({"image_ids":[5]})").json()["errors"][0]
                ["error"],
            "Not found: Image not found");
  // Read straight from the database, which the lock does not affect.
  EXPECT_EQ(rows(1, 5), "111");
}

// One content in two folders, under other names: folder 1 holds first.png, folder 2 second.png
// and third.png. In the main database that is one picture with three file rows; in the folders'
// own databases, one picture in each. A picture is always listed under a file it still has.
class RemainingCopyName : public test::ImportedLibraryTest,
                          public ::testing::WithParamInterface<test::Store> {
 protected:
  // The files are byte copies, so they share one hash, and each is imported through its own
  // folder. For the main store, the folders' databases are then migrated and deleted, which merges
  // the pictures into one.
  void SetUp() override {
    const fs::path one = add_directory(1), two = add_directory(2);
    test::write_solid_image(one / "first.png", 40, 30, {90, 20, 20});
    fs::copy_file(one / "first.png", two / "second.png");
    fs::copy_file(one / "first.png", two / "third.png");
    import(1, one / "first.png");
    for (const char* name : {"second.png", "third.png"}) import(2, two / name);
    if (GetParam() == test::Store::Main) migrate_and_delete_sources();
  }
  // The names folder `d` lists its pictures under.
  std::vector<std::string> listed_names(int d) {
    std::vector<std::string> names;
    // Held in a named value so that the array the loop walks stays alive.
    const json listed = get("/api/images?directory_id=" + std::to_string(d));
    for (const json& item : listed["images"]) names.push_back(item.value("original_filename", ""));
    return names;
  }
};

// The listed name must follow the files: first.png goes by deletion and second.png by
// verification, which leaves third.png.
TEST_P(RemainingCopyName, APictureIsListedUnderAFileItStillHas) {
  // Folder 2 holds two files of one content and still lists a single picture.
  ASSERT_EQ(listed_names(2).size(), 1u);
  // The id is taken from the listing because it depends on the store under test.
  const std::int64_t first =
      get("/api/images?directory_id=1")["images"][0].value("id", std::int64_t{0});
  auto client = server_.client();
  ASSERT_EQ(client
                .del("/api/images/" + std::to_string(first) +
                     "?directory_id=1&library_id=primary&delete_file=true")
                .status,
            200);
  // Deleting through directory 1 takes away only that folder's file, even when the main database
  // holds all three as one picture.
  EXPECT_EQ(listed_names(1), std::vector<std::string>{});
  // In the main store this picture has just lost first.png, so the name must now come from a file
  // that is left.
  EXPECT_EQ(listed_names(2), std::vector<std::string>{"second.png"});

  // A missing file's row pruned by verification: the name goes to the file that is left.
  fs::remove(media_ / "dir2" / "second.png");
  ASSERT_EQ(client.post("/api/directories/bulk-verify", R"({"directory_ids":[2]})").status, 200);
  // The picture survives the loss of one row because third.png still holds its content.
  EXPECT_EQ(listed_names(2), std::vector<std::string>{"third.png"});
}

INSTANTIATE_TEST_SUITE_P(BothStores, RemainingCopyName,
                         ::testing::Values(test::Store::Own, test::Store::Main), test::store_name);

}  // namespace
}  // namespace varnica::routes::images
