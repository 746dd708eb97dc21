#include "services/images/detail.hpp"

#include "services/images/lookup.hpp"
#include "services/listing/list_item.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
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

namespace fstore = services::folder_store;

constexpr std::string_view kImageColumns =
    "id, filename, original_filename, file_hash, width, height, file_size, rating, "
    "is_favorite, view_count, prompt, negative_prompt, model_name, seed, source_url, "
    "import_source, num_faces, min_detected_age, max_detected_age, detected_ages, "
    "age_detection_data, created_at";
constexpr std::string_view kCountView =
    "UPDATE images SET view_count = view_count + 1 WHERE id = ?1";

// Reads kImageColumns by type; nothing when a value has the wrong type, which makes the row
// as unreadable as a missing one.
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

// The 22 row keys of the image as the store holds it, or nothing when there is no readable
// row.
std::optional<json> read_image_row(fstore::PictureStore& store, std::int64_t image_id) {
  auto st = fstore::read_picture(store, kImageColumns, image_id);
  if (!st || !*st) return std::nullopt;
  RowReader r(**st);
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

// The files as the detail lists them.
json files_json(const std::vector<fstore::FileState>& files) {
  json out = json::array();
  for (const fstore::FileState& f : files) {
    out.push_back({{"exists", f.exists}, {"path", f.path}, {"status", f.status}});
  }
  return out;
}

// A main-database picture's name and import folder are those of the file imported first,
// which may lie in a folder hidden from a restricted caller; they then give way to those of
// the first file the caller may see.
AppResult<void> hide_hidden_origin(db::Connection& main, json& row, std::int64_t image_id,
                                   const access::VisibleDirectories& visible) {
  if (!visible) return {};
  const auto paths = VARNICA_TRY(fstore::visible_file_paths(main, image_id, visible));
  const auto shown = [&](const char* key, std::string (*part)(const std::filesystem::path&)) {
    if (!row[key].is_string()) return;
    for (const std::string& p : paths) {
      if (part(p) == row[key].get<std::string>()) return;
    }
    row[key] = paths.empty() ? json(nullptr) : json(part(paths.front()));
  };
  shown("original_filename", [](const std::filesystem::path& p) { return p.filename().string(); });
  shown("import_source", [](const std::filesystem::path& p) { return p.parent_path().string(); });
  return {};
}

// The row of the library's main database named by its id alone. Its URLs name it by the
// library and the directory of its first visible file row, which the serving routes read
// from the main database.
AppResult<json> main_database_detail(db::Library& library, std::int64_t image_id,
                                     const access::VisibleDirectories& visible,
                                     const AppError& not_found) {
  auto store = VARNICA_TRY(fstore::PictureStore::main_database(library, visible));
  auto row = read_image_row(store, image_id);
  if (!row) return not_found;
  db::Connection& main = store.conn();
  const auto directory = VARNICA_TRY(fstore::first_visible_folder(main, image_id, visible));
  count_view(main, image_id);
  VARNICA_TRY_VOID(hide_hidden_origin(main, *row, image_id, visible));
  // Its tags link it in the main database, as a folder's pictures in their store.
  (*row)["tags"] = VARNICA_TRY(load_image_tags(main, main, image_id));
  const std::string file_hash = (*row)["file_hash"].get<std::string>();
  (*row)["thumbnail_url"] = main_image_thumbnail_url(image_id, directory, library.uuid, file_hash);
  (*row)["url"] = main_image_file_url(image_id, directory, library.uuid, file_hash);
  return *row;
}

// The folder's view of the picture: its row, tags and the folder's own files.
AppResult<json> folder_detail(fstore::PictureStore& store, json row, std::int64_t image_id,
                              const access::VisibleDirectories& visible) {
  db::Library& library = store.library();
  fstore::FolderStore& folder = *store.folder();
  const std::int64_t directory_id = folder.directory_id();
  count_view(store.conn(), image_id);
  db::Connection& main = *VARNICA_TRY(folder.main());
  if (folder.in_main()) VARNICA_TRY_VOID(hide_hidden_origin(main, row, image_id, visible));
  row["tags"] = VARNICA_TRY(load_image_tags(main, store.conn(), image_id));
  json files = files_json(VARNICA_TRY(fstore::picture_file_states(store, image_id)));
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

AppResult<json> load_image_tags(db::Connection& main, db::Connection& directory,
                                std::int64_t image_id) {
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
  auto st = VARNICA_TRY(main.prepare("SELECT name, category FROM tags WHERE id IN (" +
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
  } else {
    // A bare id names one picture or none: an id that two databases hold is refused.
    directory = VARNICA_TRY(place_bare_id(*library, image_id)).directory_id;
    if (!directory) return main_database_detail(*library, image_id, visible, not_found);
  }
  if (!is_visible(visible, *directory)) return not_found;
  fstore::PictureStore store(
      VARNICA_TRY(folder_store::open_folder(*library, *directory, not_found)));
  auto row = read_image_row(store, image_id);
  if (!row) return not_found;
  return folder_detail(store, std::move(*row), image_id, visible);
}

}  // namespace varnica::services::images
