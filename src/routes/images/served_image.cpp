/*
 * Gathers what a byte-serving route needs into one ServedImage: the query, the id, an open library
 * and the caller's visible directories. locate_served_image later uses that bundle to find the
 * stored row, so the lookup keeps the visibility read with the request.
 */
#include "routes/images/served_image.hpp"

#include "app/state.hpp"

#include <fmt/format.h>

namespace varnica::routes::images {

AppResult<void> require_served_keys(const ImageQuery& query, bool hash_required) {
  // A library alone passes, a directory alone falls to the next check and is told library_id is
  // required, and neither key asks for directory_id.
  if (!query.directory_id && !query.library_id) {
    return AppError::bad_request(std::string(kDirectoryIdRequired));
  }
  if (!query.library_id) return AppError::bad_request(std::string(kLibraryIdRequired));
  if (hash_required && !query.file_hash) {
    return AppError::bad_request(std::string(kFileHashRequired));
  }
  return {};
}

http::Read<ServedImage> read_served_image(const http::Request& request, app::AppState& state,
                                          bool hash_required) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto query = read_image_query(request);
  if (!query) return query.error();
  auto served = [&]() -> AppResult<ServedImage> {
    // Must come first: resolve_library would take an absent library_id as the primary library
    // instead of refusing it.
    VARNICA_TRY_VOID(require_served_keys(*query, hash_required));
    auto library = VARNICA_TRY(resolve_library(state, query->library_id));
    auto visible = VARNICA_TRY(visible_directories(state, *library, request.peer_ip));
    return ServedImage{*query, *image_id, std::move(library), std::move(visible)};
  }();
  if (!served) return http::app_error_response(served.error());
  return std::move(*served);
}

AppResult<StoredImage> locate_served_image(const ServedImage& image) {
  return locate_stored_image(*image.library, image.query.directory_id, image.image_id,
                           image.visible);
}

std::string served_image_context(std::int64_t image_id, const ImageQuery& query) {
  return fmt::format("image_id={} directory_id={} library_id={}", image_id,
                     query.directory_id ? std::to_string(*query.directory_id) : "none",
                     query.library_id.value_or(""));
}

}  // namespace varnica::routes::images
