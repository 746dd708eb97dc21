/*
 * Deletes images, either one named by the request or a batch from a JSON body. Both handlers leave
 * the rows and files to the deletion service and differ in failure: a single delete returns its
 * error, while a batch collects errors per picture and still reports how many succeeded.
 */
#include "routes/images/deletion.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/deletion.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::images {

AppResult<http::Response> delete_image(const http::Request& request, app::AppState& state) {
  auto image = read_visible_image(request, state);
  if (!image) return image.error();
  auto delete_file = http::QueryReader(request).optional_bool("delete_file");
  if (!delete_file) return delete_file.error();
  // Without `delete_file` the flag falls back to false, so media files are removed only on an
  // explicit request.
  VARNICA_TRY_VOID(services::images::delete_directory_image(
      *image->library, image->address.directory_id, image->address.image_id,
      delete_file->value_or(false)));
  return http::json_response({{"deleted", true}});
}

AppResult<http::Response> batch_delete_images(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  // Read before the selection is resolved, so a malformed flag refuses the request before anything
  // is deleted.
  auto delete_files = fields->optional_boolean("delete_files");
  if (!delete_files) return delete_files.error();
  auto selection = read_batch_selection(*fields);
  if (!selection) return selection.error();
  const auto refs = VARNICA_TRY(selection_refs(state, *selection));
  LibraryResolver libraries(state.libraries, viewer_of(request, state));
  const auto done = services::images::delete_images(libraries, refs, delete_files->value_or(false));
  return http::json_response({{"deleted", done.succeeded},
                              {"errors", batch_errors_json(done)},
                              {"total_requested", selection->size()}});
}

}  // namespace varnica::routes::images
