#include "services/images/detail.hpp"

#include "services/images/lookup.hpp"
#include "services/listing/list_item.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace varnica::services::images {
namespace {
using listing::image_file_url;
using listing::image_thumbnail_url;
using listing::kUnknownFileStatus;
using listing::main_image_file_url;
using listing::main_image_thumbnail_url;
using listing::tag_label;

using namespace listing;

using nlohmann::json;

constexpr std::string_view kImageStatement =
    "SELECT id, filename, original_filename, file_hash, width, height, file_size, rating, "
    "is_favorite, view_count, prompt, negative_prompt, model_name, seed, source_url, "
    "import_source, num_faces, min_detected_age, max_detected_age, detected_ages, "
    "age_detection_data, created_at FROM images WHERE id = ?1";
constexpr std::string_view kCountView =
    "UPDATE images SET view_count = view_count + 1 WHERE id = ?1";

// Reads the columns of kImageStatement by type; nothing when a value has the wrong type,
// which makes the row as unreadable as a missing one.
class RowReader {
 public:
  explicit RowReader(db::Statement& st) : st_(st) {}
  bool ok() const { return ok_; }

  json text(int col, bool nullable = true) {
    if (st_.column_type(col) == SQLITE_NULL && nullable) return nullptr;
    if (st_.column_type(col) != SQLITE_TEXT) return fail();
    return st_.get_text(col);
  }
  json integer(int col, bool nullable = true, bool narrow = true) {
    if (st_.column_type(col) == SQLITE_NULL && nullable) return nullptr;
    if (st_.column_type(col) != SQLITE_INTEGER) return fail();
    const std::int64_t v = st_.get_int64(col);
    if (narrow && (v < std::numeric_limits<std::int32_t>::min() ||
                   v > std::numeric_limits<std::int32_t>::max())) {
      return fail();
    }
    return v;
  }

 private:
  json fail() {
    ok_ = false;
    return nullptr;
  }
  db::Statement& st_;
  bool ok_ = true;
};

// The 22 row keys of the image, or nothing when there is no readable row.
std::optional<json> read_image_row(db::Connection& conn, std::int64_t image_id) {
  auto st = conn.prepare(kImageStatement);
  if (!st) return std::nullopt;
  st->bind(1, image_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  RowReader r(*st);
  json out = json::object();
  out["id"] = r.integer(0, false, false);
  out["filename"] = r.text(1, false);
  out["original_filename"] = r.text(2);
  out["file_hash"] = r.text(3, false);
  out["width"] = r.integer(4);
  out["height"] = r.integer(5);
  out["file_size"] = r.integer(6, true, false);
  out["rating"] = r.text(7, false);
  const json favorite = r.integer(8, false, false);
  out["is_favorite"] = favorite.is_number() && favorite.get<std::int64_t>() != 0;
  out["view_count"] = r.integer(9, false);
  out["prompt"] = r.text(10);
  out["negative_prompt"] = r.text(11);
  out["model_name"] = r.text(12);
  out["seed"] = r.text(13);
  out["source_url"] = r.text(14);
  out["import_source"] = r.text(15);
  out["num_faces"] = r.integer(16);
  out["min_age"] = r.integer(17);
  out["max_age"] = r.integer(18);
  out["detected_ages"] = r.text(19);
  out["age_detection_data"] = r.text(20);
  out["created_at"] = r.text(21);
  if (!r.ok()) return std::nullopt;
  return out;
}

void count_view(db::Connection& conn, std::int64_t image_id) {
  (void)conn.execute(kCountView, image_id);  // a view that cannot be counted is not an error
}

// {"exists","path","status"} per readable row, in id order; a failing step ends the list.
AppResult<json> collect_image_files(db::Connection& conn, std::int64_t image_id) {
  auto st = VARNICA_TRY(conn.prepare(
      "SELECT original_path, file_exists, file_status FROM image_files WHERE image_id = ?1 "
      "ORDER BY id"));
  st.bind(1, image_id);
  json files = json::array();
  while (true) {
    auto row = st.step();
    if (!row || !*row) break;
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_INTEGER ||
        st.column_type(2) != SQLITE_TEXT) {
      continue;
    }
    files.push_back(
        {{"exists", st.get_int64(1) != 0}, {"path", st.get_text(0)}, {"status", st.get_text(2)}});
  }
  return files;
}

// The directory of the image's first file row that the caller may see (in `only`, when
// given); nothing when it has none.
std::optional<std::int64_t> file_row_directory(db::Connection& main, std::int64_t image_id,
                                               const access::VisibleDirectories& visible,
                                               std::optional<std::int64_t> only) {
  auto st = main.prepare(
      "SELECT watch_directory_id FROM image_files WHERE image_id = ?1 AND watch_directory_id IS "
      "NOT NULL AND (?2 IS NULL OR watch_directory_id = ?2) ORDER BY id");
  if (!st) return std::nullopt;
  st->bind(1, image_id);
  st->bind(2, only);
  while (true) {
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    if (is_visible(visible, st->get_int64(0))) return st->get_int64(0);
  }
}

// The row of the library's main database. With `directory_id` the image must have a file row
// in that directory. Its URLs name it by the library and that directory (or the directory of
// its first visible file row), which the serving routes read from the main database.
AppResult<json> main_database_detail(db::Library& library, std::int64_t image_id,
                                     const access::VisibleDirectories& visible,
                                     std::optional<std::int64_t> directory_id,
                                     const AppError& not_found) {
  auto main = VARNICA_TRY(library.pool->get());
  auto row = read_image_row(*main, image_id);
  if (!row || !main_image_visible(*main, image_id, visible)) return not_found;
  const auto directory = file_row_directory(*main, image_id, visible, directory_id);
  if (directory_id && !directory) return not_found;
  count_view(*main, image_id);
  // Its tags link it in the main database, as a directory's pictures in theirs.
  (*row)["tags"] = VARNICA_TRY(load_image_tags(*library.pool, *main, image_id));
  const std::string file_hash = (*row)["file_hash"].get<std::string>();
  (*row)["thumbnail_url"] =
      main_image_thumbnail_url(image_id, directory, library.uuid, file_hash);
  (*row)["url"] = main_image_file_url(image_id, directory, library.uuid, file_hash);
  return *row;
}

AppResult<json> directory_detail(db::Library& library, db::Connection& conn, json row,
                                 std::int64_t image_id, std::int64_t directory_id) {
  count_view(conn, image_id);
  row["tags"] = VARNICA_TRY(load_image_tags(*library.pool, conn, image_id));
  json files = VARNICA_TRY(collect_image_files(conn, image_id));
  row["file_status"] = files.empty() ? json(kUnknownFileStatus) : files[0]["status"];
  row["files"] = std::move(files);
  const std::string file_hash = row["file_hash"].get<std::string>();
  row["library_id"] = library.uuid;
  row["directory_id"] = directory_id;
  row["thumbnail_url"] = image_thumbnail_url(image_id, directory_id, library.uuid, file_hash);
  row["url"] = image_file_url(image_id, directory_id, library.uuid, file_hash);
  return row;
}

}  // namespace

AppResult<json> load_image_tags(db::ConnectionPool& main_pool, db::Connection& directory,
                                std::int64_t image_id) {
  auto main = VARNICA_TRY(main_pool.get());
  std::vector<std::int64_t> ids;
  {
    auto st = VARNICA_TRY(directory.prepare("SELECT tag_id FROM image_tags WHERE image_id = ?1"));
    st.bind(1, image_id);
    while (true) {
      auto row = st.step();
      if (!row || !*row) break;
      if (st.column_type(0) == SQLITE_INTEGER) ids.push_back(st.get_int64(0));
    }
  }
  json tags = json::array();
  if (ids.empty()) return tags;
  std::string placeholders;
  for (std::size_t i = 1; i <= ids.size(); ++i) {
    if (i > 1) placeholders += ',';
    placeholders += "?" + std::to_string(i);
  }
  auto st = VARNICA_TRY(main->prepare("SELECT name, category FROM tags WHERE id IN (" +
                                      placeholders + ") ORDER BY category, name"));
  for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), ids[i]);
  while (true) {
    auto row = VARNICA_TRY(st.step());
    if (!row) break;
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) continue;
    tags.push_back(tag_label(st.get_text(1), st.get_text(0)));
  }
  return tags;
}

AppResult<json> image_detail(const std::shared_ptr<db::Library>& library,
                             const access::VisibleDirectories& visible, std::int64_t image_id,
                             std::optional<std::int64_t> directory_id) {
  std::optional<std::int64_t> directory = directory_id;
  AppError not_found = AppError::not_found(std::string(kImageNotFound));
  if (directory_id) {
    not_found = AppError::not_found(
        fmt::format("Image {} not found in directory {}", image_id, *directory_id));
    if (!is_visible(visible, *directory_id)) return not_found;
    // A directory without a database of its own keeps its images in the main database.
    if (!db::directory_db_exists(library->directory_dbs.directories_dir(), *directory_id)) {
      return main_database_detail(*library, image_id, visible, directory_id, not_found);
    }
  } else {
    // A bare id names one picture or none: an id that two databases hold is refused.
    directory = VARNICA_TRY(place_bare_id(*library, image_id)).directory_id;
    if (!directory) {
      return main_database_detail(*library, image_id, visible, std::nullopt, not_found);
    }
    if (!is_visible(visible, *directory)) return not_found;
  }
  auto conn = VARNICA_TRY(open_directory_db(*library, *directory, not_found));
  auto row = read_image_row(*conn, image_id);
  if (!row) return not_found;
  return directory_detail(*library, *conn, std::move(*row), image_id, *directory);
}

}  // namespace varnica::services::images
