// The watched-directory routes under /api/directories: listing and reading, adding,
// updating, removing and scanning directories, parent folders, and bulk verify and repair.
// Handlers are synchronous and run on the blocking pool, any number at once.
#pragma once
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "services/directories/collaborators.hpp"

#include <memory>

namespace varnica::routes::directories {

// The directory operations and their collaborators live below the routes.
using namespace services::directories;

// Registers every route of this module on `router`. The literal paths (parents, bulk-delete,
// add-parent, bulk-verify, bulk-repair) win over {directory_id} by the router's rule.
void register_directory_routes(http::Router& router, std::shared_ptr<app::AppState> state,
                               std::shared_ptr<const DirectoryServices> services);

// The collaborators the program has today, taken from the state.
std::shared_ptr<const DirectoryServices> directory_services_from_state(
    const std::shared_ptr<app::AppState>& state);

using Services = DirectoryServices;

// GET /api/directories and GET /api/directories/{directory_id}.
AppResult<http::Response> list_directories(const http::Request& request, app::AppState& state);
AppResult<http::Response> get_directory(const http::Request& request, app::AppState& state);
// POST /api/directories.
AppResult<http::Response> add_directory(const http::Request& request, app::AppState& state,
                                        const Services& services);
// PATCH /api/directories/{directory_id}.
AppResult<http::Response> update_directory(const http::Request& request, app::AppState& state,
                                           const Services& services);
// DELETE /api/directories/{directory_id} and POST /api/directories/bulk-delete.
AppResult<http::Response> delete_directory(const http::Request& request, app::AppState& state,
                                           const Services& services);
AppResult<http::Response> bulk_delete_directories(const http::Request& request,
                                                  app::AppState& state, const Services& services);
// POST /api/directories/add-parent, GET and DELETE /api/directories/parents.
AppResult<http::Response> add_parent_directory(const http::Request& request, app::AppState& state,
                                               const Services& services);
AppResult<http::Response> list_parent_directories(const http::Request& request,
                                                  app::AppState& state);
AppResult<http::Response> remove_parent_directory(const http::Request& request,
                                                  app::AppState& state, const Services& services);
// POST /api/directories/{directory_id}/scan.
AppResult<http::Response> scan_directory(const http::Request& request, app::AppState& state,
                                         const Services& services);
// POST /api/directories/bulk-verify and /api/directories/bulk-repair.
AppResult<http::Response> bulk_verify_directories(const http::Request& request,
                                                  app::AppState& state, const Services& services);
AppResult<http::Response> bulk_repair_directories(const http::Request& request,
                                                  app::AppState& state, const Services& services);

}  // namespace varnica::routes::directories
