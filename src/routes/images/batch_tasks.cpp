#include "routes/images/batch_tasks.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/batch_tasks.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::images {

using nlohmann::json;

AppResult<http::Response> queue_image_tasks(const http::Request& request, app::AppState& state,
                                            std::string_view task_type, bool with_success) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto ids = read_image_ids(*fields);
  if (!ids) return ids.error();

  db::Library& library = *state.libraries.primary();
  const auto visible = VARNICA_TRY(visible_directories(state, library, request.peer_ip));
  const auto done = services::images::queue_image_tasks(library, state.task_queue_control->wake,
                                                        visible, *ids, task_type);
  json answer = {{"errors", batch_errors_json(done)},
                 {"queued", done.succeeded},
                 {"total_requested", ids->size()}};
  if (with_success) answer["success"] = true;
  return http::json_response(answer);
}

}  // namespace varnica::routes::images
