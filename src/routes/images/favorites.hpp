// The favourite flag of images: POST /api/images/{image_id}/favorite flips it, PATCH sets it
// and moves the directory's cached favourite count, POST /api/images/curation/unfavorite
// clears it for up to 400 images. Handlers run on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

inline constexpr std::size_t kMaxUnfavoriteItems = 400;

// One image named across libraries.
struct ImageLocator {
  std::optional<std::string> library_id;  // absent: the primary library
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

// Sets the image's flag to `wanted` and, when it really changed, moves its directory's
// `favorited_count` by one (never below 0). The flag changes through one conditional UPDATE,
// so concurrent requests cannot move the count twice. The caller must see the directory.
AppResult<bool> set_image_favorite(app::AppState& state, std::string_view peer_ip,
                                   const ImageLocator& locator, bool wanted);

AppResult<http::Response> toggle_favorite(const http::Request& request, app::AppState& state);
AppResult<http::Response> set_favorite(const http::Request& request, app::AppState& state);
AppResult<http::Response> unfavorite_images(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
