/*
 * Checks and reads the picture behind a share, opening the directory's store anew on each call.
 * shareable_picture vets a picture and gives its directory and content hash; still_shows compares
 * such a hash with what the same ids name now. shared_image and shared_image_duration read the
 * picture's row for display and playback.
 */
#include "services/share/shared_image.hpp"

#include "services/images/lookup.hpp"
#include "services/listing/list_item.hpp"

#include <sqlite3.h>

namespace varnica::services::share {

namespace fstore = services::folder_store;

AppResult<ShareablePicture> shareable_picture(db::Library& library, const Viewer& viewer,
                                              std::int64_t image_id,
                                              std::optional<std::int64_t> given_directory) {
  const AppError missing = AppError::not_found(std::string(images::kImageNotFound));
  // A bare id is placed like everywhere else: one held by several directories is refused,
  // never bound to the first of them. A share records a directory: a picture kept in the
  // main database is shared by the directory of its file, which the page sends.
  auto directory = given_directory;
  if (!directory) directory = VARNICA_TRY(images::place_bare_id(library, image_id)).directory_id;
  // place_bare_id may succeed without naming a directory; such a picture needs the directory from
  // the caller.
  if (!directory) return missing;
  std::string file_hash;
  {
    // The store lives only in this block, so it is released before the visible directories are
    // looked up.
    auto store = VARNICA_TRY(fstore::open_folder(library, *directory, missing));
    if (!VARNICA_TRY(store.holds_image(image_id))) return missing;
    file_hash = VARNICA_TRY(store.file_hash(image_id));
  }
  const auto visible = VARNICA_TRY(images::visible_directories(library, viewer));
  // A hidden picture gives the same error as an absent one, so the answer does not reveal that it
  // exists.
  if (!images::is_visible(visible, *directory)) return missing;
  return ShareablePicture{*directory, std::move(file_hash)};
}

bool still_shows(db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                 std::string_view file_hash) {
  auto store = fstore::FolderStore::open(library, directory_id);
  if (!store) return false;
  const auto hash = store->file_hash(image_id);
  // Comparing the content catches an id that has come to name another picture; a failed read
  // counts as no match.
  return hash && *hash == file_hash;
}

AppResult<nlohmann::json> shared_image(db::Library& library, std::int64_t directory_id,
                                       std::int64_t image_id) {
  auto folder = fstore::FolderStore::open(library, directory_id);
  // Must come before the general error check: a directory that is gone is an ordinary null answer,
  // while other failures are passed on.
  if (!folder && folder.error().kind() == AppError::Kind::NotFound) return nlohmann::json(nullptr);
  if (!folder) return folder.error();
  fstore::PictureStore store(std::move(*folder));
  // The column numbers used below follow this list, from 0 for id to 10 for created_at; a column
  // added in the middle shifts those after it.
  auto row = VARNICA_TRY(fstore::read_picture(
      store,
      "id, filename, original_filename, file_hash, width, height, file_size, duration, rating, "
      "is_favorite, created_at",
      image_id));
  if (!row) return nlohmann::json(nullptr);
  // Refers into row, which must stay alive until the JSON is built.
  db::Statement& st = *row;
  const auto opt_text = [&](int c) {
    return st.is_null(c) ? nlohmann::json(nullptr) : nlohmann::json(st.get_text(c));
  };
  const auto opt_int = [&](int c) {
    return st.is_null(c) ? nlohmann::json(nullptr) : nlohmann::json(st.get_int64(c));
  };
  // The id and hash are read once because they go both into the record and into its two URLs.
  const std::int64_t id = st.get_int64(0);
  const std::string hash = st.get_text(3);
  return nlohmann::json{
      {"created_at", opt_text(10)},
      {"directory_id", directory_id},
      {"duration", listing::finite_or_null(st.get_opt_double(7))},
      {"file_hash", hash},
      {"file_size", opt_int(6)},
      {"filename", st.get_text(1)},
      {"height", opt_int(5)},
      {"id", id},
      {"is_favorite", st.get_int64(9) != 0},
      {"library_id", library.uuid},
      {"original_filename", opt_text(2)},
      {"rating", st.get_text(8)},
      {"thumbnail_url", listing::image_thumbnail_url(id, directory_id, library.uuid, hash)},
      {"url", listing::image_file_url(id, directory_id, library.uuid, hash)},
      {"width", opt_int(4)}};
}

// The duration of the shared image, 0 when unknown.
double shared_image_duration(db::Library& library, std::int64_t directory_id,
                             std::int64_t image_id) {
  auto folder = fstore::FolderStore::open(library, directory_id);
  if (!folder) return 0;
  fstore::PictureStore store(std::move(*folder));
  auto row = fstore::read_picture(store, "COALESCE(duration, 0)", image_id);
  // A failed read and a missing row both give 0, as does a NULL duration through COALESCE;
  // share_playlist turns a 0 into 7200 s.
  return row && *row ? (*row)->get_double(0) : 0;
}

}  // namespace varnica::services::share
