/*
 * Serves an image's thumbnail by looking up the image, locating its stored file and asking the
 * thumbnail service for a path, with the first failing step ending the request with its own error.
 */
#include "routes/images/thumbnail.hpp"

#include "app/state.hpp"
#include "routes/images/previews.hpp"
#include "routes/images/served_image.hpp"

namespace varnica::routes::images {

AppResult<http::Response> get_image_thumbnail(const http::Request& request, app::AppState& state) {
  auto image = read_served_image(request, state, false);
  if (!image) return image.error();
  const auto stored = VARNICA_TRY(locate_served_image(*image));
  const auto path = VARNICA_TRY(
      services::images::image_thumbnail_file(*image->library, stored, image->query.file_hash));
  return immutable_file_response(path, "image/webp");
}

}  // namespace varnica::routes::images
