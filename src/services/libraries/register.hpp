// The register of further libraries (the primary library's `mounted_libraries` table) and
// their place in the `LibraryRegistry`: listing them with their counts, adding, changing and
// removing a registration, and mounting a registered library. Blocking; call from a
// blocking-pool job, on any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::libraries {

struct LibraryCounts {
  std::int64_t tags = 0;
  std::int64_t directories = 0;
  std::int64_t total_images = 0;
};

// The counts of the library's own main database; a count whose query fails is 0. Fails only
// when no connection can be had.
AppResult<LibraryCounts> library_counts(const db::Library& library);

// A library as listed: the primary one (no registration times) or a registered one, whose
// counts are there only while it is mounted and readable.
struct LibraryEntry {
  std::string uuid;
  std::string name;
  std::string path;
  bool is_primary = false;
  bool mounted = false;
  bool accessible = false;
  bool auto_mount = false;
  std::optional<std::string> last_mounted_at;
  std::string created_at;
  std::optional<LibraryCounts> stats;
};

// True for "primary" and the primary library's own uuid (exact bytes).
bool names_primary(const db::LibraryRegistry& libraries, std::string_view id);

// The primary library, then every readable registration by mount order and age.
AppResult<std::vector<LibraryEntry>> list_libraries(const db::LibraryRegistry& libraries);
// One library by uuid (or "primary"); NotFound "Library '{uuid}' not found".
AppResult<LibraryEntry> library_info(const db::LibraryRegistry& libraries, const std::string& uuid);

// Opens (or with `create_new` creates) the library folder at `path`, registers it after the
// last one and mounts it; gives the mounted library. BadRequest for a missing folder or
// database, a uuid already registered, or the primary library itself.
AppResult<std::shared_ptr<db::Library>> add_library(db::LibraryRegistry& libraries,
                                                    const std::string& path,
                                                    const std::string& name, bool auto_mount,
                                                    bool create_new);

// Changes the given columns of a registration; BadRequest for the primary library, NotFound
// "Library '{uuid}' not found" for no registration.
AppResult<void> update_library(const db::LibraryRegistry& libraries, const std::string& uuid,
                               const std::optional<std::string>& name,
                               const std::optional<bool>& auto_mount);

// Unmounts the library with `unmount` (whether or not it is mounted), then unregisters it;
// BadRequest for the primary library, NotFound for no registration.
AppResult<void> remove_library(db::LibraryRegistry& libraries, const std::string& uuid,
                               const std::function<void(const std::string&)>& unmount);

struct MountOutcome {
  bool already_mounted = false;
  std::string name;
  std::shared_ptr<db::Library> library;  // the library just mounted
};

// Mounts a registered library and stamps `last_mounted_at`. NotFound "Library '{uuid}' not
// registered", BadRequest "Library database is unavailable at: {path}".
AppResult<MountOutcome> mount_registered_library(db::LibraryRegistry& libraries,
                                                 const std::string& uuid);

}  // namespace varnica::services::libraries
