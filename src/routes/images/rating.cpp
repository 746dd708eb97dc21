/*
 * Validates a rating change completely before it touches a library, then stores it within the
 * directories the peer may see. The accepted rating is echoed back as JSON.
 */
#include "routes/images/rating.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/marks.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace varnica::routes::images {

bool is_rating(std::string_view text) {
  // Matching is exact, so "pg13" passes while "PG" and "pg-13" do not.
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
  // Tested ahead of the library lookup, so a bad rating is a 400 even when the library is unknown.
  if (!is_rating(*rating)) return AppError::bad_request("Invalid rating: " + *rating);
  const auto library = VARNICA_TRY(resolve_library(state, *library_id));
  const auto visible = VARNICA_TRY(visible_directories(state, *library, request.peer_ip));
  // directory_id may be empty here; set_rating then has to find the row itself.
  VARNICA_TRY_VOID(
      services::images::set_rating(*library, visible, *directory_id, *image_id, *rating));
  return http::json_response({{"rating", *rating}});
}

}  // namespace varnica::routes::images
