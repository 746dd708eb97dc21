// POST /api/libraries, PATCH and DELETE /api/libraries/{uuid}, and the mount and unmount
// routes: the register of further libraries and their place in the registry.
#include "app/library_mounting.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/library_mounts/routes.hpp"
#include "services/libraries/register.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnica::routes::library_mounts {
namespace svc = services::libraries;

// The whole body is read before the register is touched, so a refused field changes nothing. A
// missing auto_mount counts as true and a missing create_new as false.
AppResult<http::Response> add_library(const http::Request& request, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto path = VARNICA_TRY(body.text("path"));
  const auto name = VARNICA_TRY(body.text("name"));
  const bool auto_mount = VARNICA_TRY(body.optional_boolean("auto_mount")).value_or(true);
  const bool create_new = VARNICA_TRY(body.optional_boolean("create_new")).value_or(false);
  const auto library =
      VARNICA_TRY(svc::add_library(state.libraries, path, name, auto_mount, create_new));
  // Runs only once the service has handed back the library; a failed registration has already
  // returned above.
  app::start_mounted_library(state, library);
  return http::json_response(
      {{"uuid", library->uuid},
       {"name", name},
       {"path", path},
       {"mounted", true},
       {"message", create_new ? "Library created and mounted" : "Library registered and mounted"}});
}

// Both fields stay optional on their way to the service. Unlike in add_library no default is
// filled in, so an auto_mount that was left out remains distinct from one sent as false.
AppResult<http::Response> update_library(const http::Request& request, app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto name = VARNICA_TRY(body.optional_text("name"));
  const auto auto_mount = VARNICA_TRY(body.optional_boolean("auto_mount"));
  VARNICA_TRY_VOID(svc::update_library(state.libraries, uuid, name, auto_mount));
  return http::json_response({{"uuid", uuid}, {"updated", true}});
}

AppResult<http::Response> remove_library(const http::Request& request, app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  // The service gets unmounting as a callback and so decides itself when to call it for the id in
  // question. Whether the library was mounted at all is not reported here.
  VARNICA_TRY_VOID(svc::remove_library(
      state.libraries, uuid, [&](const std::string& id) { app::unmount_library(state, id); }));
  return http::json_response(
      {{"uuid", uuid}, {"removed", true}, {"message", "Library unregistered and unmounted"}});
}

AppResult<http::Response> mount_registered_library(const http::Request& request,
                                                   app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  const auto mounted = VARNICA_TRY(svc::mount_registered_library(state.libraries, uuid));
  // Returns before start_mounted_library, so asking twice does not start the same library a second
  // time.
  if (mounted.already_mounted) {
    return http::json_response({{"mounted", true}, {"message", "Library is already mounted"}});
  }
  app::start_mounted_library(state, mounted.library);
  return http::json_response(
      {{"mounted", true}, {"message", fmt::format("Library '{}' mounted", mounted.name)}});
}

AppResult<http::Response> unmount_registered_library(const http::Request& request,
                                                     app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  // Tested before unmount_library is called, because the primary library is the one the other
  // handlers work on through state.libraries.primary().
  if (svc::names_primary(state.libraries, uuid))
    return AppError::bad_request("Cannot unmount the primary library");
  // Unmounting a library that is not mounted is no error: the answer is still a success, with
  // was_mounted false and a different message.
  const bool was_mounted = app::unmount_library(state, uuid);
  return http::json_response(
      {{"mounted", false},
       {"was_mounted", was_mounted},
       {"message", was_mounted ? "Library unmounted" : "Library was not mounted"}});
}

}  // namespace varnica::routes::library_mounts
