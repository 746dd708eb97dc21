/*
 * Sets up libraries, folders, pictures and file rows for the maintenance tests by writing to the
 * databases directly. The member store decides where pictures go: into the main database, shared
 * by all folders, or into a database per folder; nearly every helper reaches them through
 * pictures_db. A test adds a folder first, then an image, then a file row using the ids returned.
 * call_route at the end is separate and hands a request to a router without a running server.
 */
#include "fixture.hpp"

#include "app/state.hpp"
#include "support/image_fixture.hpp"
#include "support/sqlite_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace varnica::test {
namespace {

// Turns a failed setup step into an exception that names the step, so a test does not run on with
// half its data.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

}  // namespace

db::Library& MaintenanceFixture::primary() const {
  return *server.state().libraries.primary();
}

// The temporary folder is kept in mounted_roots_ so that it outlives this call. Registering the
// library lets the server's routes find it; the caller gets a reference, not ownership.
db::Library& MaintenanceFixture::mount_library(const std::string& name) {
  mounted_roots_.push_back(std::make_unique<TempDir>());
  auto library = must(db::create_library(mounted_roots_.back()->path(), name), "open library");
  server.state().libraries.register_library(library);
  return *library;
}

// A null library means the primary one, here and in the other helpers.
db::PooledConnection MaintenanceFixture::main_db(db::Library* library) const {
  return must((library ? library : &primary())->pool->get(), "main pool");
}

db::PooledConnection MaintenanceFixture::directory_db(std::int64_t directory_id,
                                                      db::Library* library) const {
  auto& lib = library ? *library : primary();
  auto pool = must(lib.directory_dbs.create_directory_pool(directory_id), "directory pool");
  return must(pool->get(), "directory connection");
}

// Goes by the current value of store, not by what the folder's row says. A test that mixes stores
// must set it before each use.
db::PooledConnection MaintenanceFixture::pictures_db(std::int64_t directory_id,
                                                     db::Library* library) const {
  return store == Store::Main ? main_db(library) : directory_db(directory_id, library);
}

// Records the folder without creating it on disk. The storage column is written to agree with
// store, so the server looks where the helpers write.
std::int64_t MaintenanceFixture::add_directory(const std::filesystem::path& path, bool recursive,
                                               db::Library* library) const {
  auto conn = main_db(library);
  must(conn->execute(
           "INSERT INTO watch_directories (path, name, recursive, storage) VALUES (?1, ?2, ?3, ?4)",
           path.string(), path.filename().string(), recursive ? 1 : 0,
           store == Store::Main ? "main" : "own"),
       "insert directory");
  // SQLite keeps this value per connection, so it must be read from the one that did the insert.
  const std::int64_t id = conn->last_insert_rowid();
  if (store == Store::Own) directory_db(id, library);  // as adding a folder makes it
  return id;
}

// A made-up hash of 16 hex digits, not computed from any file: n = 1 gives 000000000000ab01.
std::string MaintenanceFixture::hash_of(int n) {
  return fmt::format("{:016x}", 0xab00 + n);
}

std::filesystem::path MaintenanceFixture::thumbnail(int n) const {
  return primary().thumbnails_dir() / (hash_of(n) + ".webp");
}

// Adds picture n along with a thumbnail file named after its hash. In the main database a content
// has one row, so a second call with the same n returns the existing id and ignores favorite. With
// own databases no such lookup is made.
std::int64_t MaintenanceFixture::add_image(std::int64_t directory_id, int n, bool favorite,
                                           db::Library* library) const {
  auto conn = pictures_db(directory_id, library);
  if (store == Store::Main) {
    const auto shared = must(
        conn->query_value<std::int64_t>("SELECT id FROM images WHERE file_hash = ?1", hash_of(n)),
        "find image");
    if (shared) return *shared;
  }
  must(conn->execute("INSERT INTO images (filename, file_hash, is_favorite) VALUES (?1, ?2, ?3)",
                     fmt::format("img{}.png", n), hash_of(n), favorite ? 1 : 0),
       "insert image");
  const auto thumbnails = (library ? library : &primary())->thumbnails_dir();
  std::filesystem::create_directories(thumbnails);
  // Placeholder text, enough for tests that ask only whether the thumbnail exists.
  write_file(thumbnails / (hash_of(n) + ".webp"), "webp");
  return conn->last_insert_rowid();
}

std::int64_t MaintenanceFixture::add_file(std::int64_t directory_id, std::int64_t image_id,
                                          const std::filesystem::path& path, bool discarded,
                                          db::Library* library) const {
  auto conn = pictures_db(directory_id, library);
  // An empty optional is stored as NULL, which marks a file that was not discarded.
  const auto discarded_at =
      discarded ? std::optional<std::string>("2026-01-01T00:00:00+00:00") : std::nullopt;
  // The main database holds the files of many folders, so each row names its folder. A folder's
  // own database needs no such column value.
  if (store == Store::Main) {
    must(conn->execute("INSERT INTO image_files (image_id, original_path, curation_discarded_at, "
                       "watch_directory_id) VALUES (?1, ?2, ?3, ?4)",
                       image_id, path.string(), discarded_at, directory_id),
         "insert file");
  } else {
    must(conn->execute("INSERT INTO image_files (image_id, original_path, curation_discarded_at) "
                       "VALUES (?1, ?2, ?3)",
                       image_id, path.string(), discarded_at),
         "insert file");
  }
  return conn->last_insert_rowid();
}

// Runs the statement as given. In the main database it covers all folders unless the SQL itself
// narrows it down.
std::int64_t MaintenanceFixture::count(std::int64_t directory_id, const std::string& sql) const {
  auto conn = pictures_db(directory_id);
  return query_int(*conn, sql);
}

std::string MaintenanceFixture::file_path(std::int64_t directory_id, std::int64_t file_id) const {
  auto conn = pictures_db(directory_id);
  auto path = must(conn->query_value<std::string>(
                       "SELECT original_path FROM image_files WHERE id = ?1", file_id),
                   "file path");
  // A missing row gives a readable marker instead of an exception, so a test can expect the file
  // to be gone.
  return path.value_or("<gone>");
}

// Sorted by path, so results can be compared with a fixed list whatever the insert order was.
std::vector<std::string> MaintenanceFixture::listed(std::int64_t directory_id,
                                                    db::Library* library) const {
  auto conn = pictures_db(directory_id, library);
  auto st =
      must(conn->prepare(store == Store::Main
                             ? "SELECT original_path FROM image_files "
                               "WHERE watch_directory_id = ?1 ORDER BY original_path"
                             : "SELECT original_path FROM image_files ORDER BY original_path"),
           "list files");
  // The statement for a folder's own database has no parameter to bind.
  if (store == Store::Main) st.bind(1, directory_id);
  std::vector<std::string> paths;
  while (must(st.step(), "list files")) paths.push_back(st.get_text(0));
  return paths;
}

HttpResponse MaintenanceFixture::post(const std::string& target, const std::string& body) const {
  return server.client().post(target, body);
}

}  // namespace varnica::test

namespace varnica::test {

// Builds the request by hand and passes it straight to the router. The peer is loopback, so the
// call counts as local, and a content type is set only when there is a body.
http::Response call_route(const http::Router& router, http::Method method,
                          const std::string& target, const std::string& json_body) {
  http::Request request;
  request.method = method;
  request.method_text = std::string(http::method_name(method));
  // set_target reports a problem as text; an empty result means the target was accepted.
  if (!request.set_target(target).empty()) throw std::runtime_error("bad target " + target);
  request.peer_ip = "127.0.0.1";
  if (!json_body.empty()) {
    request.headers.set("content-type", "application/json");
    request.body = json_body;
  }
  return router.handle(std::move(request));
}

}  // namespace varnica::test
