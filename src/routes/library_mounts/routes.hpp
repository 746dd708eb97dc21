// The /api/libraries routes: the register of further libraries (the primary library's
// `mounted_libraries` table), their listing with statistics, and mounting and unmounting
// them in the `LibraryRegistry`. Handlers are synchronous and run on the blocking pool; the
// writes are host-only (the access-control layer sees to that).
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::library_mounts {

void register_library_mount_routes(http::Router& router, std::shared_ptr<app::AppState> state);

AppResult<http::Response> list_libraries(const http::Request& request, app::AppState& state);
AppResult<http::Response> get_library_info(const http::Request& request, app::AppState& state);
AppResult<http::Response> add_library(const http::Request& request, app::AppState& state);
AppResult<http::Response> update_library(const http::Request& request, app::AppState& state);
AppResult<http::Response> remove_library(const http::Request& request, app::AppState& state);
AppResult<http::Response> mount_registered_library(const http::Request& request,
                                                   app::AppState& state);
AppResult<http::Response> unmount_registered_library(const http::Request& request,
                                                     app::AppState& state);

}  // namespace varnica::routes::library_mounts
