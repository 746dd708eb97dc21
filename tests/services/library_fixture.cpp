/*
 * Builds a library in a temporary folder and fills it with raw INSERTs, so a test starts from
 * known rows. Watched folders go into the library's main database, while images and their file
 * rows go into a database picked by directory id. The id that add_directory returns is therefore
 * the key for the image, file row and count helpers. Failed calls are reported as gtest failures.
 */
#include "services/library_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::test {

TestLibrary::TestLibrary(std::string name) {
  auto lib = db::create_library(root_.path(), std::move(name));
  if (!lib) ADD_FAILURE() << lib.error().message;
  library_ = *lib;
}

db::PooledConnection TestLibrary::main() {
  auto conn = library_->pool->get();
  if (!conn) ADD_FAILURE() << conn.error().message;
  return std::move(*conn);
}

db::PooledConnection TestLibrary::directory(std::int64_t directory_id) {
  auto pool = library_->directory_dbs.create_directory_pool(directory_id);
  if (!pool) ADD_FAILURE() << pool.error().message;
  auto conn = (*pool)->get();
  if (!conn) ADD_FAILURE() << conn.error().message;
  return std::move(*conn);
}

std::int64_t TestLibrary::add_directory(const std::string& path, bool recursive, bool enabled,
                                        std::optional<std::string> parent_path) {
  auto conn = main();
  auto r = conn->execute(
      "INSERT INTO watch_directories (path, name, enabled, recursive, parent_path) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      path, std::filesystem::path(path).filename().string(), enabled, recursive, parent_path);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  // SQLite keeps the last rowid per connection, so it has to be read from the connection that ran
  // the INSERT.
  const std::int64_t id = conn->last_insert_rowid();
  EXPECT_TRUE(library_->directory_dbs.create_directory_pool(id));  // as adding a folder does
  return id;
}

std::int64_t TestLibrary::add_image(std::int64_t directory_id, const std::string& path,
                                    const std::string& hash, const std::string& status) {
  auto conn = directory(directory_id);
  // The extension keeps its dot: hash "ab" with "/p/x.png" gives "ab.png", and a path without an
  // extension gives "ab.".
  std::string ext = std::filesystem::path(path).extension().string();
  auto r = conn->execute(
      "INSERT INTO images (filename, original_filename, file_hash) VALUES (?1, ?2, ?3)",
      hash + (ext.empty() ? "." : ext), std::filesystem::path(path).filename().string(), hash);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  std::int64_t id = conn->last_insert_rowid();
  add_file_row(directory_id, id, path, status);
  return id;
}

void TestLibrary::add_file_row(std::int64_t directory_id, std::int64_t image_id,
                               const std::string& path, const std::string& status) {
  auto conn = directory(directory_id);
  // Here the dot is dropped, so "/p/x.png" stores "png". The empty case is split off because
  // substr(1) throws on an empty string.
  std::string ext = std::filesystem::path(path).extension().string();
  auto r = conn->execute(
      "INSERT INTO image_files (image_id, original_path, file_extension, file_status) "
      "VALUES (?1, ?2, ?3, ?4)",
      image_id, path, ext.empty() ? ext : ext.substr(1), status);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
}

std::filesystem::path TestLibrary::add_thumbnail(const std::string& hash) {
  // Only the first 16 characters of the hash name the file, so test hashes that agree that far
  // share one thumbnail.
  std::filesystem::path p = library_->thumbnails_dir() / (hash.substr(0, 16) + ".webp");
  std::ofstream(p) << "webp";
  return p;
}

std::int64_t TestLibrary::count(std::int64_t directory_id, const std::string& sql) {
  auto conn = directory(directory_id);
  auto n = conn->query_value<std::int64_t>(sql);
  EXPECT_TRUE(n) << (n ? "" : n.error().message);
  // A query that yields no value counts as 0, while -1 marks a failed query, which no COUNT can
  // return.
  return n ? n->value_or(0) : -1;
}

}  // namespace varnica::test
