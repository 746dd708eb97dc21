#include "routes/images/batch_move.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/batch_move.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::images {

AppResult<http::Response> batch_move_images(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto ids = read_image_ids(*fields);
  if (!ids) return ids.error();
  auto target_id = fields->i64("target_directory_id");
  if (!target_id) return target_id.error();

  db::Library& library = *state.libraries.primary();
  const auto visible = VARNICA_TRY(visible_directories(state, library, request.peer_ip));
  const auto done = VARNICA_TRY(services::images::move_images(library, visible, *ids, *target_id));
  return http::json_response({{"errors", batch_errors_json(done)},
                              {"moved", done.succeeded},
                              {"total_requested", ids->size()}});
}

}  // namespace varnica::routes::images
