// How the routes that serve an image's bytes (file, thumbnail, preview frames) read the image
// they are asked for: {image_id} and the query, the required keys checked before any lookup,
// the library and what the caller may see. A directory that keeps its images in the main
// database, and a main-database image named by its library alone, are served like any other.
// Blocking; call from the handler on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/readers.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/stored_image.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

using services::images::locate_stored_image;
using services::images::StoredImage;

// The keys a serving route requires, in this order: BadRequest "directory_id is required"
// when neither `directory_id` nor `library_id` is given (a library alone names an image of
// its main database), "library_id is required", then, when `hash_required`, "file_hash is
// required".
AppResult<void> require_served_keys(const ImageQuery& query, bool hash_required);

struct ServedImage {
  ImageQuery query;
  std::int64_t image_id = 0;
  std::shared_ptr<db::Library> library;
  services::access::VisibleDirectories visible;  // of the caller in that library
};

// Reads the request, requires its keys, resolves the library and the caller's visible
// directories. Every refusal comes as the response to send.
http::Read<ServedImage> read_served_image(const http::Request& request, app::AppState& state,
                                          bool hash_required);

// Where the image is, as the caller may see it (locate_stored_image).
AppResult<StoredImage> locate_served_image(const ServedImage& image);

// "image_id={id} directory_id={d} library_id={l}" for the log lines; "none" without a
// directory.
std::string served_image_context(std::int64_t image_id, const ImageQuery& query);

}  // namespace varnica::routes::images
