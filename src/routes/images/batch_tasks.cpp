/*
 * Queues background tasks for a batch of pictures: the body's selection becomes references, and
 * the service queues tasks for them. The caller supplies the task type and chooses the shape of
 * the answer, so several routes can share this one function.
 */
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
  auto selection = read_batch_selection(*fields);
  if (!selection) return selection.error();
  const auto refs = VARNICA_TRY(selection_refs(state, *selection));
  LibraryResolver libraries(state.libraries, viewer_of(request, state));
  // Unlike the lookup above, this call has no early return: failures come back inside `done` and
  // reach the client through `errors`.
  const auto done = services::images::queue_image_tasks(
      state.libraries, libraries, state.task_queue_control->wake, refs, task_type);
  json answer = {{"errors", batch_errors_json(done)},
                 {"queued", done.succeeded},
                 {"total_requested", selection->size()}};
  if (with_success) answer["success"] = true;
  return http::json_response(answer);
}

}  // namespace varnica::routes::images
