// Brightness, contrast and gamma previews of one image: POST renders the adjusted picture at
// full size into a lossless WebP in the library's preview folder and names it by the image,
// its content hash, the settings and a clock key; GET serves a preview while the image still
// has that content; DELETE removes one. Handlers run on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "http/readers.hpp"
#include "services/image_ops/adjustments.hpp"
#include "services/images/adjustments.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// `library_id` and a required signed 64-bit `directory_id`; other keys are ignored.
struct AdjustmentQuery {
  std::string library_id;
  std::int64_t directory_id = 0;
};
http::Read<AdjustmentQuery> read_adjustment_query(const http::Request& request);

// The three values of a body; absent keys are 0, anything but a 32-bit integer is refused.
http::Read<services::image_ops::ImageAdjustmentRequest> read_adjustment_values(
    const http::JsonFields& body);

// What both adjustment routes read first: {image_id}, the query and the body's three values.
struct AdjustmentRequest {
  std::int64_t image_id = 0;
  AdjustmentQuery query;
  http::JsonFields body;
  services::image_ops::ImageAdjustmentRequest values;
};
// `body_type` names the body's type in the refusal of a body that is not an object.
http::Read<AdjustmentRequest> read_adjustment_request(const http::Request& request,
                                                      std::string_view body_type);

using services::images::AdjustmentTarget;

// Finds the library (visible to the peer), the directory database, the stored hash and the
// image's single existing file, which must be a regular file and no symbolic link.
AppResult<AdjustmentTarget> resolve_adjustment_target(app::AppState& state,
                                                      const std::string& library_id,
                                                      std::int64_t directory_id,
                                                      std::int64_t image_id,
                                                      std::string_view peer_ip);

using services::images::adjustment_preview_name;
using services::images::preview_key_for;

AppResult<http::Response> preview_adjustments(const http::Request& request, app::AppState& state);
AppResult<http::Response> get_adjustment_preview(const http::Request& request,
                                                 app::AppState& state);
AppResult<http::Response> delete_adjustment_preview(const http::Request& request,
                                                    app::AppState& state);

}  // namespace varnica::routes::images
