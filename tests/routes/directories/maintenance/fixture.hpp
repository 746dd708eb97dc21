// A running application with watched directories laid out by the test: folders on disk,
// directory rows in a library's main database and image records in the directory databases,
// or, for folders kept in the main database, in the main database itself (one picture row per
// content, each folder with its own file rows), as the storage migration leaves them.
#pragma once
#include "db/library.hpp"
#include "db/pool.hpp"
#include "support/app_test_server.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace varnica::test {

class MaintenanceFixture {
 public:
  // Where the fixture's folders keep their pictures.
  enum class Store { Own, Main };

  MaintenanceFixture() = default;
  explicit MaintenanceFixture(Store store) : store(store) {}
  explicit MaintenanceFixture(AppTestServer::Options options) : server(std::move(options)) {}

  db::Library& primary() const;
  // Opens a new library in a folder of its own and mounts it beside the primary one.
  db::Library& mount_library(const std::string& name);
  // Registers a watched directory in `library` (the primary one by default); gives its id.
  std::int64_t add_directory(const std::filesystem::path& path, bool recursive = true,
                             db::Library* library = nullptr) const;
  db::PooledConnection main_db(db::Library* library = nullptr) const;
  db::PooledConnection directory_db(std::int64_t directory_id,
                                    db::Library* library = nullptr) const;
  // The database that holds the folder's pictures: its own, or the main one.
  db::PooledConnection pictures_db(std::int64_t directory_id, db::Library* library = nullptr) const;
  // An image row with a 16-digit hash made from `n`, and its thumbnail file; in the main
  // database the picture of that content when there is one already.
  std::int64_t add_image(std::int64_t directory_id, int n, bool favorite = false,
                         db::Library* library = nullptr) const;
  std::int64_t add_file(std::int64_t directory_id, std::int64_t image_id,
                        const std::filesystem::path& path, bool discarded = false,
                        db::Library* library = nullptr) const;
  std::filesystem::path thumbnail(int n) const;
  static std::string hash_of(int n);
  std::int64_t count(std::int64_t directory_id, const std::string& sql) const;
  // The recorded path of a file row.
  std::string file_path(std::int64_t directory_id, std::int64_t file_id) const;
  // The folder's recorded file paths, sorted.
  std::vector<std::string> listed(std::int64_t directory_id, db::Library* library = nullptr) const;

  HttpResponse post(const std::string& target, const std::string& body = "") const;

  Store store = Store::Own;
  AppTestServer server;
  TempDir tree;  // the watched folders live here

 private:
  std::vector<std::unique_ptr<TempDir>> mounted_roots_;
};

}  // namespace varnica::test

#include "http/router.hpp"

namespace varnica::test {

// Runs one request through `router` without a socket (for routes built with test services).
http::Response call_route(const http::Router& router, http::Method method,
                          const std::string& target, const std::string& json_body = "");

}  // namespace varnica::test
