#include "routes/images/rating.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace varnica::routes::images {
namespace {

constexpr std::string_view kSetRating = "UPDATE images SET rating = ?1 WHERE id = ?2";

AppError image_not_found() { return AppError::not_found(std::string(kImageNotFound)); }

AppResult<void> set_image_rating(app::AppState& state, std::string_view peer_ip,
                                 const std::optional<std::string>& library_id,
                                 std::optional<std::int64_t> directory_id, std::int64_t image_id,
                                 const std::string& rating) {
  const auto library = VARNICA_TRY(resolve_library(state, library_id));
  const auto visible = VARNICA_TRY(visible_directories(state, *library, peer_ip));
  if (directory_id) {
    // Ids are per directory database: a named directory is the only one written.
    if (!is_visible(visible, *directory_id)) return image_not_found();
    auto conn = VARNICA_TRY(open_directory_db(*library, *directory_id, image_not_found()));
    if (VARNICA_TRY(conn->execute(kSetRating, rating, image_id)) == 0) return image_not_found();
    return {};
  }
  const ImageDirectorySearch found = find_image_directory(library->directory_dbs, image_id, visible);
  if (found.directory_id) {
    auto conn = VARNICA_TRY(open_directory_db(*library, *found.directory_id, image_not_found()));
    VARNICA_TRY(conn->execute(kSetRating, rating, image_id));
    return {};
  }
  // A hidden directory's image is never reached through the main database's same id.
  if (found.held) return image_not_found();
  auto main = VARNICA_TRY(library->pool->get());
  if (!main_image_visible(*main, image_id, visible)) return image_not_found();
  if (VARNICA_TRY(main->execute(kSetRating, rating, image_id)) == 0) return image_not_found();
  return {};
}

}  // namespace

bool is_rating(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kRatings = {"pg", "pg13", "r", "x", "xxx"};
  return std::find(kRatings.begin(), kRatings.end(), text) != kRatings.end();
}

AppResult<http::Response> update_rating(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  const http::QueryReader reader(request);
  auto rating = reader.text("rating");
  if (!rating) return rating.error();
  auto library_id = reader.optional_text("library_id");
  if (!library_id) return library_id.error();
  auto directory_id = reader.optional_i64("directory_id");
  if (!directory_id) return directory_id.error();
  if (!is_rating(*rating)) return AppError::bad_request("Invalid rating: " + *rating);
  VARNICA_TRY_VOID(
      set_image_rating(state, request.peer_ip, *library_id, *directory_id, *image_id, *rating));
  return http::json_response({{"rating", *rating}});
}

}  // namespace varnica::routes::images
