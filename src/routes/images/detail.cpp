/*
 * Answers with the record of one image. The path gives the image id and the query string the
 * library and directory; the directories visible to this client are worked out first and passed to
 * the service along with the id.
 */
#include "routes/images/detail.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/detail.hpp"

namespace varnica::routes::images {

AppResult<http::Response> get_image_detail(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto query = read_image_query(request);
  if (!query) return query.error();
  const auto library = VARNICA_TRY(resolve_library(state, query->library_id));
  const auto visible = VARNICA_TRY(visible_directories(state, *library, request.peer_ip));
  return http::json_response(VARNICA_TRY(
      services::images::image_detail(library, visible, *image_id, query->directory_id)));
}

}  // namespace varnica::routes::images
