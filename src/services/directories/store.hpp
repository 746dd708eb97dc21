// The statements of a library's `watch_directories` rows that the directory operations share:
// listing and reading rows, the parent groups, the watched paths, the settings update and the
// scan target. Blocking; each takes one pooled connection of the library's main database.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"
#include "services/directories/record.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varnica::services::directories {

// Every readable row of the library with its counts; a failed step ends the rows.
AppResult<std::vector<DirectoryRow>> list_directory_rows(db::Library& library);

// The detail row of one directory; NotFound "Directory not found".
AppResult<DirectoryRow> read_directory_detail(db::Library& library, std::int64_t directory_id);

// A parent folder with the children a client may see under it.
struct ParentGroup {
  std::string path;
  std::int64_t child_count = 0;
  bool recursive = false;
  bool auto_tag = false;
  bool auto_age_detect = false;
};
// The parents of the library in byte order of the path, counting only the children visible
// from `zone` under the family lock; a parent without one is left out.
AppResult<std::vector<ParentGroup>> list_parent_groups(db::Library& library,
                                                       access::ClientZone zone, bool locked);

// The ids of the children of the parent `path` that a client of `zone` may see under the
// family lock; rows whose switches cannot be read are left out.
AppResult<std::vector<std::int64_t>> visible_parent_children(db::Library& library,
                                                             const std::string& path,
                                                             access::ClientZone zone, bool locked);

// The stored path of every watched directory of the given libraries; a library that cannot
// be read is left out.
std::unordered_set<std::string> watched_paths(
    const std::vector<std::shared_ptr<db::Library>>& libraries);

// The flag columns a settings update may set, in the order of their SET items after "name".
inline constexpr std::array<std::string_view, 9> kDirectoryFlagKeys = {
    "enabled",     "recursive",   "auto_tag",    "auto_age_detect", "public_access",
    "show_images", "show_videos", "family_safe", "lan_visible"};

// Sets the name and the flags given (keys of kDirectoryFlagKeys only). BadRequest "No fields
// to update" when there are none, NotFound "Directory not found" for no row.
AppResult<void> update_directory_settings(
    db::Library& library, std::int64_t directory_id, const std::optional<std::string>& name,
    const std::vector<std::pair<std::string_view, bool>>& flags);

// The path and recursive switch a scan of the directory needs; NotFound "Directory not found".
AppResult<std::pair<std::string, bool>> directory_scan_target(db::Library& library,
                                                              std::int64_t directory_id);

}  // namespace varnica::services::directories
