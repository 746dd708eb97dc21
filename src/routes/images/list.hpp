// The list routes of /api/images: GET /api/images (the filtered, sorted, paged image list)
// and GET /api/images/folders (the folder view). Handlers run on the blocking pool; each reads
// and checks its query, asks the listing service (services/listing) and shapes the answer.
#pragma once
#include "core/app_error.hpp"
#include "http/readers.hpp"
#include "http/router.hpp"
#include "services/listing/filters.hpp"
#include "services/listing/folder_view.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

using services::listing::FolderListQuery;
using services::listing::ImageListQuery;

inline constexpr std::int64_t kMaxImagesPerPage = 400;
inline constexpr std::int64_t kMaxFoldersPerPage = 500;

// The query string of GET /api/images, normalised; refused with the reader's 400 texts.
http::Read<ImageListQuery> read_image_list_query(const http::Request& request);
// The query string of GET /api/images/folders, normalised.
http::Read<FolderListQuery> read_folder_list_query(const http::Request& request);

AppResult<http::Response> list_images(const http::Request& request, app::AppState& state);
AppResult<http::Response> list_image_folders(const http::Request& request, app::AppState& state);

// Registers the list routes under /api/images on `router`.
void register_image_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::images
