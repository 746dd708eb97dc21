/*
 * Turns a folder on disk into an open library and keeps the set of open ones. Opening runs in a
 * fixed order: main database, subfolders, schema and migrations, folder storages, uuid; the first
 * failure ends it and leaves what was already made in place. Registry lookups take the mutex
 * shared and changes take it exclusively, while the primary library is answered without it.
 * Callers get shared pointers, so a library outlives its removal for as long as someone uses it.
 */
#include "db/library.hpp"

#include "core/log.hpp"
#include "core/settings_file.hpp"
#include "db/folder_storage.hpp"
#include "db/migrations.hpp"
#include "db/schema_main.hpp"

#include <fmt/format.h>

namespace varnica::db {
namespace fs = std::filesystem;

Result<std::shared_ptr<ConnectionPool>> open_main_pool(const fs::path& root,
                                                       PoolSettings settings) {
  return ConnectionPool::create(root / kMainDatabaseFileName, settings);
}

Result<void> init_main_schema(Connection& conn) {
  VARNICA_TRY_VOID(conn.exec(MAIN_SCHEMA));
  return run_migrations(conn, MAIN_MIGRATIONS);
}

Result<std::shared_ptr<Library>> open_library(const fs::path& root, std::string name,
                                              PoolSettings main_pool_settings) {
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return Error::other("Library path does not exist: " + root.string());
  // The database first: a root that lost it (a drive's empty mount point) gets nothing
  // written into it, no folders and no settings file.
  auto pool = VARNICA_TRY(open_main_pool(root, main_pool_settings));
  for (std::string_view sub : {kThumbnailsFolderName, kDirectoriesFolderName}) {
    fs::create_directories(root / sub, ec);
    if (ec)
      return Error::io(fmt::format("Failed to create {}: {}", (root / sub).string(), ec.message()));
  }
  {
    // record_folder_storages needs both steps before it: the schema it queries and the directories
    // folder, where it may make files. The scope drops the connection handle before the library is
    // built.
    auto conn = VARNICA_TRY(pool->get());
    VARNICA_TRY_VOID(init_main_schema(*conn));
    VARNICA_TRY_VOID(record_folder_storages(*conn, root / kDirectoriesFolderName));
  }
  auto uuid = VARNICA_TRY(ensure_library_uuid(root));
  return std::make_shared<Library>(std::move(uuid), std::move(name), root, std::move(pool));
}

Result<std::shared_ptr<Library>> create_library(const fs::path& root, std::string name,
                                                PoolSettings main_pool_settings) {
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return Error::other("Library path does not exist: " + root.string());
  // Only the file is made here; the pool in open_library needs it to exist, and its tables come
  // from init_main_schema.
  VARNICA_TRY_VOID(create_database_file(root / kMainDatabaseFileName));
  return open_library(root, std::move(name), main_pool_settings);
}

bool Library::root_present() const {
  std::error_code ec;
  return fs::is_regular_file(root / kMainDatabaseFileName, ec);
}

std::optional<fs::path> Library::writable_thumbnails_dir() const {
  if (!root_present()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(thumbnails_dir(), ec);  // a failure shows when a thumbnail is written
  return thumbnails_dir();
}

std::string LibraryRegistry::register_library(std::shared_ptr<Library> library) {
  std::string uuid = library->uuid;
  std::shared_ptr<Library> replaced;
  {
    std::unique_lock lock(mu_);
    // For a new uuid operator[] makes an empty slot, so `replaced` stays null; for a known one it
    // takes the old library, whose last reference may go with it.
    auto& slot = mounted_[uuid];
    replaced = std::exchange(slot, std::move(library));
  }
  return uuid;  // a replaced library is released here, outside the lock
}

std::shared_ptr<Library> LibraryRegistry::get_library(std::string_view id) const {
  if (is_primary(id)) return primary_;
  std::shared_lock lock(mu_);
  auto it = mounted_.find(id);
  return it == mounted_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Library>> LibraryRegistry::all_libraries() const {
  std::vector<std::shared_ptr<Library>> out{primary_};
  // Copying the pointers under the lock lets checkpoint_all do its disk work with the mutex free,
  // even if a library is unmounted meanwhile.
  std::shared_lock lock(mu_);
  for (const auto& [uuid, library] : mounted_) out.push_back(library);
  return out;
}

void LibraryRegistry::checkpoint_all() {
  for (const auto& library : all_libraries()) {
    auto pools = library->directory_dbs.open_pools();
    pools.push_back(library->pool);
    for (const auto& pool : pools) {
      if (auto r = pool->checkpoint_for_exit(); !r) {
        log_warn("varnica_lib::db::library", fmt::format("[Shutdown] Could not checkpoint {}: {}",
                                                         pool->path().string(), r.error().message));
      }
    }
  }
}

bool LibraryRegistry::unmount_library(std::string_view id) {
  if (is_primary(id)) return false;
  // Declared before the lock so that it is destroyed after it: this may be the last reference, and
  // releasing the library with its pools should not keep other callers waiting on the mutex.
  std::shared_ptr<Library> removed;
  std::unique_lock lock(mu_);
  auto it = mounted_.find(id);
  if (it == mounted_.end()) return false;
  removed = std::move(it->second);
  mounted_.erase(it);
  lock.unlock();
  return true;
}

bool LibraryRegistry::is_library_open(std::string_view id) const {
  if (is_primary(id)) return true;
  std::shared_lock lock(mu_);
  return mounted_.find(id) != mounted_.end();
}

std::string library_unavailable_message(std::string_view path) {
  return fmt::format("Library database is unavailable at: {}", path);
}

std::string library_not_found_message(std::string_view id) {
  return fmt::format("Library '{}' not found or not mounted", id);
}

}  // namespace varnica::db
