// Queueing metadata, age-detection and tagging tasks for chosen images through the real
// server; the queue's workers do not run, so queued tasks stay pending.
#include "routes/images/library_routes_fixture.hpp"

namespace varnica::routes::images {
namespace {

using nlohmann::json;

class BatchTaskRoutes : public test::LibraryRoutesTest {};

// The list [1,1,2,404,7] covers each outcome at once: the first 1 is queued, its repeat adds
// nothing and is no error, 2 and 404 are errors, and 7 is queued from the main database. That
// gives 2 queued out of 5 requested on every route.
TEST_F(BatchTaskRoutes, EachRouteQueuesOneTaskPerImageWithAFile) {
  // Image 7 exists only in the main database, so its payload must carry a null directory_id.
  main_sql(
      "INSERT INTO watch_directories (id, path) VALUES (1, '/a');"
      "INSERT INTO images (id, filename, file_hash) VALUES (7, 'legacy', 'm7');"
      "INSERT INTO image_files (image_id, original_path) VALUES (7, '/old/legacy.png');");
  // Image 2 has a file row, but with file_exists 0, so it must count as having no file path.
  dir_sql(1,
          "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a', 'h1'), (2, 'b', 'h2');"
          "INSERT INTO image_files (image_id, original_path, file_exists) VALUES "
          "(1, '/a/a.png', 1), (2, '/a/b.png', 0);");
  // The last URL segment, the task_type its rows get in task_queue, and whether the answer carries
  // a "success" key.
  struct Route {
    std::string path;
    std::string type;
    bool success;
  };
  const Route routes[] = {{"extract-metadata", "extract_metadata", false},
                          {"age-detect", "age_detect", true},
                          {"retag", "tag", true}};
  auto client = server_.client();
  // Payloads name the library by its uuid.
  const std::string& uuid = server_.state().libraries.primary()->uuid;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    const std::string target = "/api/images/batch/" + r.path;
    json a = client.post(target, R"({"image_ids":[1,1,2,404,7]})").json();
    EXPECT_EQ(a["queued"], 2);
    EXPECT_EQ(a["total_requested"], 5);
    EXPECT_EQ(a["errors"].dump(),
              R"([{"error":"Not found: No file path found for image","id":2},)"
              R"({"error":"Not found: Image not found","id":404}])");
    EXPECT_EQ(a.contains("success"), r.success);
    // The three routes share one table, hence the filter by type. The lowest id is the task for
    // image 1 and, in the query below, the highest is the one for image 7, so tasks are queued in
    // request order.
    EXPECT_EQ(main_text("SELECT payload FROM task_queue WHERE task_type = '" + r.type +
                        "' ORDER BY id LIMIT 1"),
              R"({"directory_id":1,"image_id":1,"image_path":"/a/a.png","library_id":")" + uuid +
                  R"("})");
    EXPECT_EQ(main_text("SELECT payload FROM task_queue WHERE task_type = '" + r.type +
                        "' ORDER BY id DESC LIMIT 1"),
              R"({"directory_id":null,"image_id":7,"image_path":"/old/legacy.png","library_id":")" +
                  uuid + R"("})");
    // Asked again while the tasks wait: nothing new, no error.
    EXPECT_EQ(client.post(target, R"({"image_ids":[1,7]})").json()["queued"], 0);
    const std::string empty = client.post(target, R"({"image_ids":[]})").body;
    EXPECT_EQ(empty, r.success ? R"({"errors":[],"queued":0,"success":true,"total_requested":0})"
                               : R"({"errors":[],"queued":0,"total_requested":0})");
  }
  EXPECT_EQ(client.post("/api/images/batch/retag", R"({"image_ids":"1"})").status, 422);

  // A second folder holding id 1: the bare id names two pictures and nothing is queued; the
  // address of either is queued for exactly that one.
  main_sql("INSERT INTO watch_directories (id, path) VALUES (2, '/b')");
  dir_sql(2,
          "INSERT INTO images (id, filename, file_hash) VALUES (1, 'other', 'o1');"
          "INSERT INTO image_files (image_id, original_path) VALUES (1, '/b/other.png');");
  // Emptied so that the count and the unfiltered payload query below see only what the next
  // requests queue.
  main_sql("DELETE FROM task_queue");
  // The unambiguous 7 comes first, so an empty queue afterwards shows that all ids are resolved
  // before any task is added.
  auto refused = client.post("/api/images/batch/retag", R"({"image_ids":[7,1]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(detail(refused), "Image id 1 names images in several directories");
  EXPECT_EQ(main_text("SELECT COUNT(*) FROM task_queue"), "0");
  json a = client
               .post("/api/images/batch/retag",
                     R"({"items":[{"directory_id":2,"image_id":1},{"directory_id":3,"image_id":1},)"
                     R"({"directory_id":2,"image_id":5}]})")
               .json();
  // Of the three addresses only image 1 of directory 2 exists: directory 3 is unknown, and
  // directory 2 holds no image 5. Unlike an ambiguous bare id, a bad address fails alone and the
  // others still go through.
  EXPECT_EQ(a["queued"], 1);
  EXPECT_EQ(a["errors"][0]["error"], "Not found: Directory not found");
  EXPECT_EQ(a["errors"][1]["error"], "Not found: Image not found");
  EXPECT_EQ(main_text("SELECT payload FROM task_queue"),
            R"({"directory_id":2,"image_id":1,"image_path":"/b/other.png","library_id":")" + uuid +
                R"("})");
}

}  // namespace
}  // namespace varnica::routes::images
