#include "routes/images/thumbnail.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"
#include "routes/images/previews.hpp"

namespace varnica::routes::images {

AppResult<http::Response> get_image_thumbnail(const http::Request& request, app::AppState& state) {
  auto image = read_visible_image(request, state);
  if (!image) return image.error();
  const auto& [query, address, library] = *image;
  const auto path = VARNICA_TRY(services::images::image_thumbnail_file(
      *library, address.directory_id, address.image_id, query.file_hash));
  return immutable_file_response(path, "image/webp");
}

}  // namespace varnica::routes::images
