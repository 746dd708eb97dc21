// Batches that name pictures by address, through the real server, over the primary library
// and a second mounted library whose directory and image ids repeat the primary's: each
// route acts on exactly the addressed pictures, in their own library.
#include "routes/images/library_routes_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both libraries hold folders 1 and 2 and, in folder 1, images 1 and 2, so an id without its
// library fits two pictures. Tag "p" marks the primary's folders and files and "q" the second's,
// which lets a test tell from a name whose picture was touched. Folder 2 starts empty in both and
// serves as the target of moves.
class AddressedBatches : public test::LibraryRoutesTest {
 protected:
  void SetUp() override {
    auto opened = db::create_library(second_root_.path(), "Second");
    ASSERT_TRUE(opened);
    second_ = *opened;
    server_.state().libraries.register_library(second_);
    // Directory 1 and image ids 1 and 2 exist in both libraries, each a different picture.
    for (db::Library* lib : {&library(), second_.get()}) {
      const std::string tag = lib == second_.get() ? "q" : "p";
      for (const int d : {1, 2}) {
        fs::create_directories(folder(tag, d));
        sql(*lib, 0,
            "INSERT INTO watch_directories (id, path) VALUES (" + std::to_string(d) + ", '" +
                folder(tag, d).string() + "')");
        ASSERT_TRUE(lib->directory_dbs.create_directory_pool(d));  // as adding the folder does
      }
      for (const int id : {1, 2}) {
        const std::string name = tag + std::to_string(id) + ".png";
        const fs::path file = folder(tag, 1) / name;
        test::write_solid_image(file, 8, 8, {id * 40.0, 0, tag == "q" ? 200.0 : 0});
        // The hash is made up, not computed: the tag, fourteen zeros and the id, sixteen
        // characters such as q000000000000002, which the thumbnail URL is later checked against.
        // The rows go into the folder's own database, so ids 1 and 2 can repeat in the other
        // library.
        sql(*lib, 1,
            "INSERT INTO images (id, filename, file_hash) VALUES (" + std::to_string(id) + ", '" +
                name + "', '" + tag + "00000000000000" + std::to_string(id) +
                "'); INSERT INTO image_files (image_id, original_path) VALUES (" +
                std::to_string(id) + ", '" + file.string() + "');");
      }
    }
  }
  fs::path folder(const std::string& tag, int d) {
    return media_.path() / (tag + std::to_string(d));
  }
  // Directory 0 is the library's main database.
  void sql(db::Library& lib, int directory, const std::string& text) {
    // Both arms have to be of one type, hence the wrapping of the main pool in a Result.
    // create_directory_pool() is also the way to reach the pool of a folder that SetUp has already
    // added.
    auto pool = directory == 0 ? Result<std::shared_ptr<db::ConnectionPool>>(lib.pool)
                               : lib.directory_dbs.create_directory_pool(directory);
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(text)) << text;
  }
  std::string text(db::Library& lib, int directory, const std::string& query) {
    auto pool = directory == 0 ? Result<std::shared_ptr<db::ConnectionPool>>(lib.pool)
                               : lib.directory_dbs.create_directory_pool(directory);
    auto conn = (*(*pool)->get());
    auto v = conn->query_value<std::string>(query);
    return v && *v ? **v : "";
  }
  json post(const std::string& route, const std::string& body, int status = 200) {
    auto r = server_.client().post(route, body);
    EXPECT_EQ(r.status, status) << route << " " << r.body;
    return r.json();
  }
  std::string second_item(int id) const {
    return R"({"library_id":")" + second_->uuid + R"(","directory_id":1,"image_id":)" +
           std::to_string(id) + "}";
  }

  test::TempDir second_root_;
  test::TempDir media_;
  // Kept here too, so the uuid can still be read after the library is unmounted.
  std::shared_ptr<db::Library> second_;
};

TEST_F(AddressedBatches, DeleteWithFileRemovesTheSecondLibrarysPictureOnly) {
  // Picture 2 exists in both libraries under the same folder id, so a route that ignored
  // library_id could delete p2.png or its row instead.
  const json a =
      post("/api/images/batch/delete", R"({"delete_files":true,"items":[)" + second_item(2) + "]}");
  EXPECT_EQ(a, (json{{"deleted", 1}, {"errors", json::array()}, {"total_requested", 1}}));
  EXPECT_FALSE(fs::exists(folder("q", 1) / "q2.png"));
  EXPECT_TRUE(fs::exists(folder("p", 1) / "p2.png"));
  EXPECT_EQ(text(*second_, 1, "SELECT COUNT(*) FROM images WHERE id = 2"), "0");
  EXPECT_EQ(text(library(), 1, "SELECT COUNT(*) FROM images WHERE id = 2"), "1");
  EXPECT_EQ(text(*second_, 1, "SELECT COUNT(*) FROM images WHERE id = 1"), "1");

  // The same address once the library is unmounted: that item's error, nothing else touched.
  server_.state().libraries.unmount_library(second_->uuid);
  // post() expects 200 here as well: an unmounted library is reported in that item's error and
  // does not fail the batch.
  const json gone = post("/api/images/batch/delete", R"({"items":[)" + second_item(1) + "]}");
  EXPECT_EQ(gone["deleted"], 0);
  EXPECT_EQ(gone["errors"][0]["error"],
            "Not found: Library '" + second_->uuid + "' not found or not mounted");
  EXPECT_EQ(gone["errors"][0]["library_id"], second_->uuid);
}

TEST_F(AddressedBatches, RetagAgeDetectCollectionAddAndMoveActOnTheMixedSelection) {
  // The outer object is left open, so each request can close it with "}" or add its own fields
  // first.
  const std::string mixed =
      R"({"items":[{"library_id":"primary","directory_id":1,"image_id":1},)" + second_item(2) + "]";
  // The inner SELECT puts the tasks in queueing order before they are joined. The query is run on
  // the primary's main database, which holds the tasks for both libraries' pictures.
  const std::string tasks =
      "SELECT group_concat(payload, ' | ') FROM (SELECT payload FROM "
      "task_queue WHERE task_type IN ('tag', 'age_detect') ORDER BY id)";
  // Tasks are compared as text, so the fields must stand in this order and without spaces, and the
  // path must need no JSON escaping. An empty library leaves its field out.
  const auto payload = [](int directory, int id, const fs::path& file, const std::string& library) {
    return R"({"directory_id":)" + std::to_string(directory) + R"(,"image_id":)" +
           std::to_string(id) + R"(,"image_path":")" + file.string() + '"' +
           (library.empty() ? "" : R"(,"library_id":")" + library + '"') + "}";
  };

  // Tasks: one per picture, each naming its library by uuid.
  for (const auto& route : {"retag", "age-detect"}) {
    SCOPED_TRACE(route);
    const json q = post(std::string("/api/images/batch/") + route, mixed + "}");
    EXPECT_EQ(q["queued"], 2) << q.dump();
  }
  // The request said "primary", yet the task is expected to name the uuid.
  const std::string p1_task = payload(1, 1, folder("p", 1) / "p1.png", library().uuid);
  const std::string q2_task = payload(1, 2, folder("q", 1) / "q2.png", second_->uuid);
  // Retag queued its two tasks first and age-detect the next two, so the same pair appears twice;
  // the task type is not part of the text.
  EXPECT_EQ(text(library(), 0, tasks),
            p1_task + " | " + q2_task + " | " + p1_task + " | " + q2_task);

  // Collection add: both pictures, each shown from its own library.
  const std::int64_t c = post("/api/collections", R"({"name":"mixed"})")["id"];
  const std::string items = "/api/collections/" + std::to_string(c) + "/items";
  EXPECT_EQ(post(items, mixed + "}")["added"], 2);
  json read = get("/api/collections/" + std::to_string(c));
  ASSERT_EQ(read["images"].size(), 2u);
  EXPECT_EQ(read["images"][0]["filename"], "p1.png");
  EXPECT_EQ(read["images"][0]["library_id"], library().uuid);
  EXPECT_EQ(read["images"][1]["filename"], "q2.png");
  EXPECT_EQ(read["images"][1]["library_id"], second_->uuid);
  EXPECT_EQ(read["images"][1]["thumbnail_url"],
            "/api/images/2/thumbnail?directory_id=1&library_id=" + second_->uuid +
                "&file_hash=q000000000000002");

  // Move into the second library's folder 2: both records follow their files there (the
  // primary's one across libraries), and the tasks and collection items follow the records;
  // the pictures of the same ids not selected stay.
  const json moved =
      post("/api/images/batch/move",
           mixed + R"(,"target_library_id":")" + second_->uuid + R"(","target_directory_id":2})");
  EXPECT_EQ(moved, (json{{"errors", json::array()}, {"moved", 2}, {"total_requested", 2}}));
  EXPECT_TRUE(fs::exists(folder("q", 2) / "p1.png"));
  EXPECT_TRUE(fs::exists(folder("q", 2) / "q2.png"));
  EXPECT_TRUE(fs::exists(folder("p", 1) / "p2.png"));
  EXPECT_TRUE(fs::exists(folder("q", 1) / "q1.png"));
  EXPECT_EQ(text(library(), 1, "SELECT group_concat(filename) FROM images"), "p2.png");
  EXPECT_EQ(text(*second_, 1, "SELECT group_concat(filename) FROM images"), "q1.png");
  // Both records are expected in folder 2's database under ids 1 and 2, the same numbers they had
  // in their two source databases, each with its new path.
  EXPECT_EQ(
      text(*second_, 2,
           "SELECT group_concat(row, ' ') FROM (SELECT i.id || ':' || f.original_path AS row "
           "FROM images i JOIN image_files f ON f.image_id = i.id ORDER BY i.id)"),
      "1:" + (folder("q", 2) / "p1.png").string() + " 2:" + (folder("q", 2) / "q2.png").string());
  // The image ids stay 1 and 2, so what changes in a waiting task is the folder, the path and, for
  // p1.png, the library.
  const std::string p1_moved = payload(2, 1, folder("q", 2) / "p1.png", second_->uuid);
  const std::string q2_moved = payload(2, 2, folder("q", 2) / "q2.png", second_->uuid);
  EXPECT_EQ(text(library(), 0, tasks),
            p1_moved + " | " + q2_moved + " | " + p1_moved + " | " + q2_moved);
  read = get("/api/collections/" + std::to_string(c));
  ASSERT_EQ(read["images"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read["images"][i]["library_id"], second_->uuid);
    EXPECT_EQ(read["images"][i]["directory_id"], 2);
    // Entry 0 must be image 1 and entry 1 image 2: the collection keeps its order through the
    // move.
    EXPECT_EQ(read["images"][i]["id"], i + 1);
  }
  EXPECT_EQ(read["images"][0]["filename"], "p1.png");
  // Without a target library the target directory is the primary's.
  EXPECT_EQ(post("/api/images/batch/move", R"({"items":[],"target_directory_id":2})")["moved"], 0);
  // The target library is looked up even with nothing to move, so an unknown one is a 404 for the
  // whole request, unlike an unmounted library named by an item.
  EXPECT_EQ(post("/api/images/batch/move",
                 R"({"items":[],"target_library_id":"nope",)"
                 R"("target_directory_id":2})",
                 404)["detail"],
            "Library 'nope' not found or not mounted");
}

}  // namespace
}  // namespace varnica::routes::images
