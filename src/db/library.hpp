// Libraries and the registry of open ones. A `Library` is one folder with its main
// database pool, its per-directory databases, thumbnails and settings file; it does not
// change once opened and is shared by std::shared_ptr. `LibraryRegistry` holds the primary
// library and the mounted ones; all of its members are safe to call from any thread.
#pragma once
#include "core/result.hpp"
#include "db/directory_db.hpp"
#include "db/pool.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::db {

inline constexpr std::string_view kPrimaryLibraryId = "primary";
inline constexpr std::string_view kPrimaryLibraryName = "Local Library";
inline constexpr std::string_view kMainDatabaseFileName = "library.db";
inline constexpr std::string_view kThumbnailsFolderName = "thumbnails";

struct Library {
  Library(std::string uuid, std::string name, std::filesystem::path root,
          std::shared_ptr<ConnectionPool> pool)
      : uuid(std::move(uuid)),
        name(std::move(name)),
        root(root),
        directory_dbs(root),
        pool(std::move(pool)) {}

  const std::string uuid;            // `library_uuid` of the root's settings file
  const std::string name;            // display name
  const std::filesystem::path root;  // holds library.db, directories/, thumbnails/, settings.json
  DirectoryDbCache directory_dbs;
  const std::shared_ptr<ConnectionPool> pool;  // of root/library.db

  std::filesystem::path thumbnails_dir() const { return root / kThumbnailsFolderName; }

  // Whether the root still holds library.db. A library whose drive went away leaves its
  // mount point behind, empty, and nothing may be written there.
  bool root_present() const;
  // thumbnails_dir(), made when missing, for writing a thumbnail; nullopt while the root is
  // not present.
  std::optional<std::filesystem::path> writable_thumbnails_dir() const;

  // Closes the main pool and every directory database for good (an unmounted library keeps
  // none of its files open); holders still using it get the pools' "closed" errors.
  void close() {
    pool->close();
    directory_dbs.close();
  }
};

// The pool of root/library.db with the main pool settings; it is handed out only once its
// first connection is open and set up.
Result<std::shared_ptr<ConnectionPool>> open_main_pool(
    const std::filesystem::path& root, PoolSettings settings = PoolSettings::main());

// Runs MAIN_SCHEMA, then MAIN_MIGRATIONS, on the connection.
Result<void> init_main_schema(Connection& conn);

// Opens the library folder `root`, whose library.db must exist: opens and migrates it,
// creates thumbnails/ and directories/, and takes (creating when needed) its uuid. Fails with
// "Library path does not exist: <root>", the pool's error (a missing library.db among them,
// before anything is written under the root), an Io error, a database error, or the error
// of ensure_library_uuid.
Result<std::shared_ptr<Library>> open_library(
    const std::filesystem::path& root, std::string name,
    PoolSettings main_pool_settings = PoolSettings::main());

// open_library for a library being made: creates library.db in the existing folder `root`
// first when it has none.
Result<std::shared_ptr<Library>> create_library(
    const std::filesystem::path& root, std::string name,
    PoolSettings main_pool_settings = PoolSettings::main());

class LibraryRegistry {
 public:
  explicit LibraryRegistry(std::shared_ptr<Library> primary) : primary_(std::move(primary)) {}
  LibraryRegistry(const LibraryRegistry&) = delete;
  LibraryRegistry& operator=(const LibraryRegistry&) = delete;

  // The primary library, fixed for the registry's life; reached without a lock.
  const std::shared_ptr<Library>& primary() const { return primary_; }

  // Stores a mounted library under its uuid, replacing any library of the same uuid.
  std::string register_library(std::shared_ptr<Library> library);

  // The primary library for exactly "primary" or its uuid, else the mounted library with
  // that uuid, else null.
  std::shared_ptr<Library> get_library(std::string_view id) const;

  // The primary library first, then every mounted one (in no defined order).
  std::vector<std::shared_ptr<Library>> all_libraries() const;

  // ConnectionPool::checkpoint_for_exit for every open database of every library: each
  // failure is logged and the rest are still done. The last step of a stop.
  void checkpoint_all();

  // Removes a mounted library; false for the primary library or an unknown id. Holders of
  // the removed library keep using it until they drop it (or it is closed).
  bool unmount_library(std::string_view id);

  bool is_library_open(std::string_view id) const;

 private:
  bool is_primary(std::string_view id) const {
    return id == kPrimaryLibraryId || id == primary_->uuid;
  }

  const std::shared_ptr<Library> primary_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Library>, std::less<>> mounted_;
};

// "Library database is unavailable at: {path}": the root no longer holds library.db.
std::string library_unavailable_message(std::string_view path);

// The message of a handler asked for a library id that names no open library.
std::string library_not_found_message(std::string_view id);

}  // namespace varnica::db
