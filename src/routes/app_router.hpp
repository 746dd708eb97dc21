// The whole HTTP application of the embedded server: the route table wrapped in its layers,
// the thumbnail files, the /remote proxy and, when the built front end lies on disk, its
// files with the index-page fallback. Built once per server start; the result is immutable.
#pragma once
#include "http/router.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes {

http::Router build_app_router(std::shared_ptr<app::AppState> state,
                              const std::optional<std::filesystem::path>& frontend_dir);

}  // namespace varnica::routes
