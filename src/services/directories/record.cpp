/*
 * Turns a row of `watch_directories` into a DirectoryRow, renders it as JSON and decides which
 * clients may see it. read_directory_row pulls the columns by position through a RowReader, which
 * notes the first type mismatch and lets the read run on, so the row is returned only after
 * outcome() has been checked. Both JSON forms start from common_json and differ in how they treat
 * the name and the counts. No state is kept between calls, but building either form also asks the
 * file system about the path.
 */
#include "services/directories/record.hpp"

#include "db/library.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <system_error>

namespace varnica::services::directories {
namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Reads columns one by one, remembering the first that has the wrong storage class.
class RowReader {
 public:
  explicit RowReader(const db::Statement& st) : st_(st) {}

  // A mismatch yields 0 and is noted by expect, so the caller can read on and ask outcome() once
  // at the end.
  std::int64_t integer(int col) {
    return expect(col, SQLITE_INTEGER, false) ? st_.get_int64(col) : 0;
  }
  bool flag(int col) { return integer(col) != 0; }
  bool flag_or(int col, bool fallback) {
    // NULL passes expect here, so it needs its own test before the value is read. A wrong type
    // also gives the fallback, but it fails the row.
    return expect(col, SQLITE_INTEGER, true) && !st_.is_null(col) ? st_.get_int64(col) != 0
                                                                  : fallback;
  }
  std::int64_t count_or_zero(int col) {
    return expect(col, SQLITE_INTEGER, true) && !st_.is_null(col) ? st_.get_int64(col) : 0;
  }
  std::string text(int col) { return expect(col, SQLITE_TEXT, false) ? st_.get_text(col) : ""; }
  std::optional<std::string> optional_text(int col) {
    return expect(col, SQLITE_TEXT, true) ? st_.get_opt_text(col) : std::nullopt;
  }

  Result<void> outcome() const {
    if (!failure_) return {};
    return Error::database(*failure_, SQLITE_MISMATCH);
  }

 private:
  bool expect(int col, int type, bool nullable) {
    const int actual = st_.column_type(col);
    if (actual == type || (nullable && actual == SQLITE_NULL)) return true;
    // Later mismatches are dropped: with text in columns 3 and 9, the message names column 3.
    if (!failure_) {
      failure_ = fmt::format("Invalid column type {} at index: {}, name: {}",
                             storage_class_name(actual), col, st_.column_name(col));
    }
    return false;
  }

  // Borrowed, so the statement must outlive the reader and stay on the same row while it is read.
  const db::Statement& st_;
  std::optional<std::string> failure_;
};

}  // namespace

Result<DirectoryRow> read_directory_row(const db::Statement& statement, bool with_counts) {
  RowReader r(statement);
  DirectoryRow row;
  // The indexes follow kDetailColumns and then kCountColumns; a column added or moved there must
  // move here too, or values land in the wrong fields.
  row.id = r.integer(0);
  row.path = r.text(1);
  row.name = r.optional_text(2);
  row.enabled = r.flag(3);
  row.recursive = r.flag(4);
  row.auto_tag = r.flag(5);
  row.auto_age_detect = r.flag(6);
  row.last_scanned_at = r.optional_text(7);
  row.created_at = r.optional_text(8);
  row.visibility.public_access = r.flag_or(9, false);
  row.show_images = r.flag_or(10, true);
  row.show_videos = r.flag_or(11, true);
  row.metadata_format = r.optional_text(12).value_or("auto");
  row.visibility.family_safe = r.flag_or(13, true);
  row.visibility.lan_visible = r.flag_or(14, true);
  // Columns 15 to 18 are there only when the query also selected kCountColumns; without them the
  // counts keep their 0.
  if (with_counts) {
    row.image_count = r.count_or_zero(15);
    row.tagged_count = r.count_or_zero(16);
    row.favorited_count = r.count_or_zero(17);
    row.age_detected_count = r.count_or_zero(18);
  }
  VARNICA_TRY_VOID(r.outcome());
  return row;
}

double count_percentage(std::int64_t count, std::int64_t n) {
  if (n < 1) return 0.0;
  const double pct = static_cast<double>(count) / static_cast<double>(n) * 100.0;
  // 1 of 3 is 33.33 percent; times 10 it rounds to 333, and dividing by 10 leaves 33.3.
  return std::round(pct * 10.0) / 10.0;
}

std::string directory_display_name(std::string_view path) {
  // "/data/photos//" is cut to "/data/photos" and gives "photos". The cut stops at one character,
  // so "/" survives, its last component is empty and the path is returned as it came.
  std::string_view rest = path;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == ".." || last == "/") return std::string(path);
  return std::string(last);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  // With an error_code a failed lookup is reported through `ec` instead of thrown, so a folder
  // that may not be examined reads as not existing.
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

namespace {

// The keys the list and the detail form share.
nlohmann::json common_json(const DirectoryRow& row) {
  return {
      {"auto_age_detect", row.auto_age_detect},
      {"auto_tag", row.auto_tag},
      {"created_at", row.created_at ? nlohmann::json(*row.created_at) : nlohmann::json()},
      {"enabled", row.enabled},
      {"family_safe", row.visibility.family_safe},
      {"id", row.id},
      {"lan_visible", row.visibility.lan_visible},
      {"last_scanned_at",
       row.last_scanned_at ? nlohmann::json(*row.last_scanned_at) : nlohmann::json()},
      {"metadata_format", row.metadata_format},
      {"path", row.path},
      {"path_exists", path_exists(row.path)},
      {"public_access", row.visibility.public_access},
      {"recursive", row.recursive},
      {"show_images", row.show_images},
      {"show_videos", row.show_videos},
  };
}

}  // namespace

nlohmann::json directory_to_json(const DirectoryRow& row, const db::Library& library,
                                 std::int64_t pending_tag_tasks) {
  nlohmann::json out = common_json(row);
  // The list form fills a missing name from the path, while the detail form sends null, so a
  // client can tell that no name is stored.
  out["name"] = row.name ? *row.name : directory_display_name(row.path);
  out["age_detected_pct"] = count_percentage(row.age_detected_count, row.image_count);
  out["favorited_count"] = row.favorited_count;
  out["favorited_pct"] = count_percentage(row.favorited_count, row.image_count);
  out["image_count"] = row.image_count;
  out["library_id"] = library.uuid;
  out["pending_tag_tasks"] = pending_tag_tasks;
  out["tagged_count"] = row.tagged_count;
  out["tagged_pct"] = count_percentage(row.tagged_count, row.image_count);
  out["uses_per_directory_db"] = row.own_database;
  // Comes on top of the 25 fixed keys, and only when there is an error to show.
  if (row.database_error) out["database_error"] = *row.database_error;
  return out;
}

nlohmann::json directory_detail_json(const DirectoryRow& row) {
  nlohmann::json out = common_json(row);
  out["name"] = row.name ? nlohmann::json(*row.name) : nlohmann::json();
  return out;
}

bool is_directory_visible(const Visibility& visibility, access::ClientZone zone,
                          bool family_locked) {
  // Tested before the zone, so the family lock hides a directory from localhost as well.
  if (family_locked && !visibility.family_safe) return false;
  switch (zone) {
    case access::ClientZone::Localhost:
      return true;
    case access::ClientZone::LocalNetwork:
      return visibility.lan_visible;
    case access::ClientZone::Public:
      return visibility.public_access;
  }
  // Reached only by a zone value outside the three cases, which sees nothing.
  return false;
}

AppResult<std::string> lookup_directory_path(db::Connection& main_db, std::int64_t directory_id) {
  auto path = main_db.query_value<std::string>("SELECT path FROM watch_directories WHERE id = ?1",
                                               directory_id);
  // The outer test is for a failed query, the inner one for a query that gave no value; both get
  // the same answer.
  if (!path || !path->has_value()) return AppError::not_found(std::string(kDirectoryNotFound));
  return **path;
}

}  // namespace varnica::services::directories
