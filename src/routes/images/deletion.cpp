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
  VARNICA_TRY_VOID(services::images::delete_directory_image(
      *image->library, image->address.directory_id, image->address.image_id,
      delete_file->value_or(false)));
  return http::json_response({{"deleted", true}});
}

AppResult<http::Response> batch_delete_images(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto delete_files = fields->optional_boolean("delete_files");
  if (!delete_files) return delete_files.error();
  auto ids = read_image_ids(*fields);
  if (!ids) return ids.error();
  db::Library& library = *state.libraries.primary();
  const auto visible = VARNICA_TRY(visible_directories(state, library, request.peer_ip));
  const auto done =
      services::images::delete_images(library, visible, *ids, delete_files->value_or(false));
  return http::json_response({{"deleted", done.succeeded},
                              {"errors", batch_errors_json(done)},
                              {"total_requested", ids->size()}});
}

}  // namespace varnica::routes::images
