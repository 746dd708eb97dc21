#include "services/share/shared_image.hpp"

#include "services/images/lookup.hpp"
#include "services/listing/list_item.hpp"

#include <sqlite3.h>

namespace varnica::services::share {

AppResult<std::int64_t> shareable_image_directory(db::Library& primary, const Viewer& viewer,
                                                  std::int64_t image_id,
                                                  std::optional<std::int64_t> given_directory) {
  const AppError missing = AppError::not_found("Image not found");
  // A bare id is placed like everywhere else: one held by several directories is refused,
  // never bound to the first of them. A share records a directory: a picture kept in the
  // main database is shared by the directory of its file, which the page sends.
  auto directory = given_directory;
  if (!directory) directory = VARNICA_TRY(images::place_bare_id(primary, image_id)).directory_id;
  if (!directory) return missing;
  {
    auto conn = VARNICA_TRY(images::open_image_db(primary, *directory, image_id, missing));
    auto found = VARNICA_TRY(
        conn->query_value<std::int64_t>("SELECT id FROM images WHERE id = ?1", image_id));
    if (!found) return missing;
  }
  {
    auto main = VARNICA_TRY(primary.pool->get());
    const auto visible = VARNICA_TRY(viewer.visible_directories(*main));
    if (visible && !visible->contains(*directory)) return missing;
  }
  return *directory;
}

AppResult<nlohmann::json> shared_image(db::Library& primary, std::int64_t directory_id,
                                       std::int64_t image_id) {
  auto conn = images::open_image_db(primary, directory_id, image_id,
                                    AppError::not_found(std::string(images::kImageNotFound)));
  if (!conn && conn.error().kind() == AppError::Kind::NotFound) return nlohmann::json(nullptr);
  if (!conn) return conn.error();
  auto st = VARNICA_TRY((*conn)->prepare(
      "SELECT id, filename, original_filename, file_hash, width, height, file_size, duration, "
      "rating, is_favorite, created_at FROM images WHERE id = ?1"));
  st.bind(1, image_id);
  if (!VARNICA_TRY(st.step())) return nlohmann::json(nullptr);
  const auto opt_text = [&](int c) {
    return st.is_null(c) ? nlohmann::json(nullptr) : nlohmann::json(st.get_text(c));
  };
  const auto opt_int = [&](int c) {
    return st.is_null(c) ? nlohmann::json(nullptr) : nlohmann::json(st.get_int64(c));
  };
  const std::int64_t id = st.get_int64(0);
  const std::string hash = st.get_text(3);
  const std::string& library = primary.uuid;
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
      {"library_id", library},
      {"original_filename", opt_text(2)},
      {"rating", st.get_text(8)},
      {"thumbnail_url", listing::image_thumbnail_url(id, directory_id, library, hash)},
      {"url", listing::image_file_url(id, directory_id, library, hash)},
      {"width", opt_int(4)}};
}

// The duration of the shared image, 0 when unknown.
double shared_image_duration(db::Library& primary, std::int64_t directory_id,
                             std::int64_t image_id) {
  auto conn = images::open_image_db(primary, directory_id, image_id,
                                    AppError::not_found(std::string(images::kImageNotFound)));
  if (!conn) return 0;
  auto d = (*conn)->query_value<double>("SELECT COALESCE(duration, 0) FROM images WHERE id = ?1",
                                        image_id);
  return d && *d ? **d : 0;
}

}  // namespace varnica::services::share
