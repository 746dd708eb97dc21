/*
 * Turns one JSON body into a batch move: the selection and the target are read first, then the
 * selection becomes references, and the move service does the work. Every body check comes before
 * the references are looked up, so a malformed request ends before any file is touched.
 */
#include "routes/images/batch_move.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/batch_move.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::images {

AppResult<http::Response> batch_move_images(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto selection = read_batch_selection(*fields);
  if (!selection) return selection.error();
  auto target_id = fields->i64("target_directory_id");
  if (!target_id) return target_id.error();
  // The target directory's library; its ids repeat in every library, like the images'.
  auto target_library = fields->optional_text("target_library_id");
  if (!target_library) return target_library.error();

  const auto refs = VARNICA_TRY(selection_refs(state, *selection));
  LibraryResolver libraries(state.libraries, viewer_of(request, state));
  const auto done =
      VARNICA_TRY(services::images::move_images(libraries, refs, *target_library, *target_id));
  // Pictures that could not be moved are listed in `errors`, beside the count of those that were.
  return http::json_response({{"errors", batch_errors_json(done)},
                              {"moved", done.succeeded},
                              {"total_requested", selection->size()}});
}

}  // namespace varnica::routes::images
