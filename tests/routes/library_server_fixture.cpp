/*
 * Seeds the primary library's databases with SQL and calls the server's routes over HTTP, so a
 * test can set up rows and then check what the routes answer. Main-database rows and directory
 * rows go through separate pools. A failed ASSERT in the SQL helpers leaves only that helper, and
 * the test itself runs on.
 */
#include "routes/library_server_fixture.hpp"

#include "app/state.hpp"
#include "support/library_sql.hpp"
#include "support/sqlite_fixture.hpp"

namespace varnica::test {

db::Library& LibraryServerTest::library() { return *server_.state().libraries.primary(); }

void LibraryServerTest::main_sql(const std::string& sql) {
  auto conn = library().pool->get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec(sql)) << sql;
  give_added_folders_databases(library());
}

void LibraryServerTest::dir_sql(std::int64_t directory_id, const std::string& sql) {
  auto pool = library().directory_dbs.create_directory_pool(directory_id);
  ASSERT_TRUE(pool);
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec(sql)) << sql;
}

void LibraryServerTest::add_image(std::int64_t directory_id, std::int64_t image_id, const std::string& rating,
                                  const std::string& path) {
  const std::string id = std::to_string(image_id);
  // With directory 2 and image 7 the row gets f7.png, h7 and /media/d2/7.png. Only rows are
  // written, no file. Rating and path are pasted between quotes, so they must not contain a single
  // quote.
  const std::string file = path.empty() ? "/media/d" + std::to_string(directory_id) + "/" + id + ".png" : path;
  dir_sql(directory_id, "INSERT INTO images (id, filename, file_hash, rating) VALUES (" + id + ", 'f" + id +
                            ".png', 'h" + id + "', '" + rating +
                            "'); INSERT INTO image_files (image_id, original_path) VALUES (" + id + ", '" + file +
                            "');");
}

std::int64_t LibraryServerTest::main_int(const std::string& sql) {
  auto conn = library().pool->get();
  EXPECT_TRUE(conn);
  return query_int(conn->get(), sql);
}

nlohmann::json LibraryServerTest::call(const std::string& method, const std::string& target, int status,
                                       const std::string& body) {
  auto client = server_.client();
  auto r = method == "POST"    ? client.post(target, body)
           : method == "PATCH" ? client.patch(target, body)
                               : client.request(method, target, body,
                                                body.empty() ? HeaderList{} : HeaderList{{"content-type", "application/json"}});
  EXPECT_EQ(r.status, status) << method << " " << target << " " << r.body;
  // Parsing without exceptions marks bad input as discarded, so a plain-text or empty body comes
  // back as a JSON string.
  auto parsed = nlohmann::json::parse(r.body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(r.body) : parsed;
}

}  // namespace varnica::test
