// The watched-directory record: one row of a library's `watch_directories` as the directory
// routes read it, its two JSON forms (list and detail), and who may see it. Pure functions
// apart from the statement reads and the path check; safe from any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/sqlite.hpp"
#include "services/access/zones.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::db {
struct Library;
}

namespace varnica::services::directories {

inline constexpr std::string_view kDirectoryNotFound = "Directory not found";
inline constexpr std::string_view kLogTarget = "varnica_lib::routes::directories";

// The visibility switches of a directory; NULL columns read as their defaults.
struct Visibility {
  bool public_access = false;
  bool family_safe = true;
  bool lan_visible = true;
};

struct DirectoryRow {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> name;
  bool enabled = true;
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  std::optional<std::string> last_scanned_at;
  std::optional<std::string> created_at;
  Visibility visibility;
  bool show_images = true;
  bool show_videos = true;
  std::string metadata_format = "auto";
  std::int64_t image_count = 0;
  std::int64_t tagged_count = 0;
  std::int64_t favorited_count = 0;
  std::int64_t age_detected_count = 0;  // NULL (never counted) reads as 0
  // Whether the folder keeps its pictures in a database of its own rather than the main
  // one (the list only).
  bool own_database = true;
  // Why the directory's own database cannot be opened, when it cannot (the list only).
  std::optional<std::string> database_error;
};

// The columns of the detail form, then (for the list) the four counts; select them in
// this order and read them with read_directory_row.
inline constexpr std::string_view kDetailColumns =
    "id, path, name, enabled, recursive, auto_tag, auto_age_detect, last_scanned_at, "
    "created_at, public_access, show_images, show_videos, metadata_format, family_safe, "
    "lan_visible";
inline constexpr std::string_view kCountColumns =
    ", image_count, tagged_count, favorited_count, age_detected_count";

// The current row of `statement`, or the reason it cannot be read: a column of another
// storage class than the record allows.
Result<DirectoryRow> read_directory_row(const db::Statement& statement, bool with_counts);

// count / n as a percentage with one decimal place (halves away from zero); 0.0 when n < 1.
double count_percentage(std::int64_t count, std::int64_t n);

// The folder's own name: the last component of `path` (trailing separators ignored), or the
// whole text when there is none (a root, a path ending in "..").
std::string directory_display_name(std::string_view path);

// Whether the file-system metadata of `path` can be read now (links followed).
bool path_exists(const std::string& path);

// The list form (25 keys) of a row of `library`, with the number of its pending tag tasks.
nlohmann::json directory_to_json(const DirectoryRow& row, const db::Library& library,
                                 std::int64_t pending_tag_tasks);
// The detail form (16 keys).
nlohmann::json directory_detail_json(const DirectoryRow& row);

// Whether a client of `zone` may see the directory: with the family lock on only
// family-safe ones, from the local network only LAN-visible ones, from elsewhere only
// public ones.
bool is_directory_visible(const Visibility& visibility, access::ClientZone zone,
                          bool family_locked);

// The watched folder of a directory of the library whose main database `main_db` is;
// NotFound "Directory not found" on any failure, a missing row included.
AppResult<std::string> lookup_directory_path(db::Connection& main_db, std::int64_t directory_id);

}  // namespace varnica::services::directories
