// A real server over a library of two watched folders filled with real pictures by the real
// importer, whose pictures stay in the folders' own databases or are moved into the main
// database by the real migration (sources deleted). The tests call it only through the HTTP
// API and the files on disk, and read the listing by file path, which means the same in
// either storage.
#pragma once
#include "db/library.hpp"
#include "support/app_test_server.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace varnica::test {

enum class Storage { Own, Main };
std::string storage_name(Storage storage);

class TwoFolderLibrary {
 public:
  // dir1 holds a.png (favourite, rated "x") and b.png; dir2 holds c.png (rated "r") and
  // d.png. `same_picture` adds s.png, one content, to both folders. For Storage::Main the
  // library is then migrated and its sources deleted.
  explicit TwoFolderLibrary(Storage storage, bool same_picture = false);
  ~TwoFolderLibrary();

  Storage storage() const { return storage_; }
  // Watches a further, empty folder "dir<id>", kept where the library keeps the others.
  void add_folder(std::int64_t id);
  db::Library& library();
  const std::string& uuid();
  std::filesystem::path folder(std::int64_t directory_id) const;
  const std::filesystem::path& media() const { return media_.path(); }
  HttpClient client() const { return server_->client(); }
  AppTestServer& server() { return *server_; }

  // The answer of a request expected to answer `status` (the raw body when it is not JSON).
  nlohmann::json call(const std::string& method, const std::string& target, int status = 200,
                      const std::string& body = "");
  nlohmann::json get(const std::string& target) { return call("GET", target); }
  std::string main_text(const std::string& sql);
  void main_sql(const std::string& sql);

  // The listed pictures by their file's path below the media folder ("dir1/a.png").
  std::map<std::string, nlohmann::json> listed(const std::string& query = "");
  // Polls the listing until `done` holds for it; false when it never does.
  bool listing_becomes(const std::function<bool(const std::map<std::string, nlohmann::json>&)>& done);
  // The listed picture of that path, as the page addresses it.
  nlohmann::json address(const std::string& path);
  static nlohmann::json address_of(const nlohmann::json& item);
  // The content hash a listed item's URLs name.
  static std::string file_hash_of(const nlohmann::json& item);
  // "directory_id=..&library_id=.." of an address.
  static std::string place(const nlohmann::json& address);
  // "/api/images/<id><tail>?" and the place of an address.
  static std::string image_route(const nlohmann::json& address, const std::string& tail = "");

  // Runs the start-up worker as the program does (watcher, task queue) and waits until both
  // folders are watched and the queue is idle.
  void start_worker();
  // Polls until the task queue holds nothing pending or processing.
  bool queue_idles();
  // Stops the server and starts one over the same data, with the worker.
  void restart();

  // The storage migration: the copy, and the deletion of the folders' own databases.
  void migrate_copy();
  void delete_sources();

  // Every folder kept in the main database has no database file of its own, and every listed
  // picture whose content was in the library at the start keeps its favourite and rating.
  void expect_storage_kept();
  void expect_no_own_database();
  void expect_marks_kept();

 private:
  void import(std::int64_t directory_id, const std::string& name, int shade);
  void start_server();
  void remember_marks(std::size_t contents);

  Storage storage_;
  bool migrated_ = false;  // the sources of folders 1 and 2 are deleted
  TempDir media_;
  TempDir data_;
  TempDir config_;  // the per-user folder, kept over a restart
  std::unique_ptr<AppTestServer> server_;
  // By content hash: (is_favorite, rating) as set up.
  std::map<std::string, std::pair<bool, std::string>> marks_;
};

}  // namespace varnica::test
