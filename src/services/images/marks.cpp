/*
 * Writes a user's favourite flag and rating to the picture's row, in whichever database holds it.
 * Each write that names a folder first opens that folder's store and confirms that it holds the
 * picture. Only a rating may come without a folder; its id is then placed, and it is written
 * through the main database when no folder's own database holds it.
 */
#include "services/images/marks.hpp"

#include "services/images/lookup.hpp"

namespace varnica::services::images {
namespace {

namespace fstore = services::folder_store;

constexpr std::string_view kSetRating = "UPDATE images SET rating = ?1 WHERE id = ?2";

AppError image_not_found() {
  return AppError::not_found(std::string(kImageNotFound));
}

// The folder's store once it holds the picture.
AppResult<fstore::FolderStore> folder_holding(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id, AppError missing) {
  auto store = VARNICA_TRY(folder_store::open_folder(library, directory_id, std::move(missing)));
  if (!VARNICA_TRY(store.holds_image(image_id))) return image_not_found();
  return store;
}

}  // namespace

AppResult<bool> set_favorite(db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                             bool wanted) {
  auto store = VARNICA_TRY(folder_holding(library, directory_id, image_id,
                                          AppError::not_found(std::string(kDirectoryDbNotFound))));
  // The WHERE clause makes the change count tell whether the flag flipped. With is_favorite 0 and
  // wanted true, 0 != 1 matches and one row changes; a repeated call compares 1 != 1 and changes
  // none. Any nonzero flag is read as set.
  const int changed = VARNICA_TRY(store.conn().execute(
      "UPDATE images SET is_favorite = ?1 WHERE id = ?2 AND (is_favorite != 0) != ?1", wanted,
      image_id));
  if (changed == 0) return wanted;  // already so: nothing written, the count stays
  // Must follow a real change only; moving the counts on a repeated request would make them drift
  // from the flags.
  VARNICA_TRY_VOID(fstore::move_favorite_counts(store, image_id, wanted ? 1 : -1));
  return wanted;
}

AppResult<bool> toggle_favorite(db::Library& library, std::int64_t directory_id,
                                std::int64_t image_id) {
  auto store = VARNICA_TRY(folder_holding(library, directory_id, image_id,
                                          AppError::not_found(std::string(kDirectoryNotFound))));
  auto st = VARNICA_TRY(store.conn().prepare(
      "UPDATE images SET is_favorite = CASE WHEN is_favorite != 0 THEN 0 ELSE 1 END "
      "WHERE id = ?1 RETURNING is_favorite"));
  st.bind(1, image_id);
  // The row was there when the store was checked, but it may have been deleted since; no returned
  // row means nothing was flipped.
  if (!VARNICA_TRY(st.step())) return image_not_found();
  // Read before the statement runs on, because column values belong to the current row.
  const bool now = st.get_int64(0) != 0;
  VARNICA_TRY_VOID(st.run());
  return now;
}

AppResult<void> set_rating(db::Library& library, const access::VisibleDirectories& visible,
                           std::optional<std::int64_t> directory_id, std::int64_t image_id,
                           const std::string& rating) {
  // Ids are per folder store: a named directory's store is the only one written, and a bare id
  // is written only where it names one picture.
  std::optional<std::int64_t> directory = directory_id;
  if (!directory) directory = VARNICA_TRY(place_bare_id(library, image_id)).directory_id;
  if (directory) {
    // Checked after placing, because a bare id may lead to a folder the caller cannot see; the
    // error is the one for a missing image.
    if (!is_visible(visible, *directory)) return image_not_found();
    auto store = VARNICA_TRY(folder_holding(library, *directory, image_id, image_not_found()));
    // SQLite counts a matched row as changed even when the rating is the same, so 0 means that the
    // row is gone, not that the value was already set.
    if (VARNICA_TRY(store.conn().execute(kSetRating, rating, image_id)) == 0) {
      return image_not_found();
    }
    return {};
  }
  auto main = VARNICA_TRY(library.pool->get());
  // Visibility has to be settled before the UPDATE, which selects by id alone.
  if (!main_image_visible(*main, image_id, visible)) return image_not_found();
  if (VARNICA_TRY(main->execute(kSetRating, rating, image_id)) == 0) return image_not_found();
  return {};
}

}  // namespace varnica::services::images
