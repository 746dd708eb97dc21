// GET /api/direct-files/{token}: the bytes of the media file opened straight from disk that
// the token stands for, with byte ranges. The access control keeps it to the host machine.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::direct_files {

void register_direct_file_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::direct_files
