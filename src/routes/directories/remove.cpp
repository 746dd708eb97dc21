// DELETE /api/directories/{directory_id}, POST /api/directories/bulk-delete and
// DELETE /api/directories/parents.
#include "routes/directories/body.hpp"
#include "routes/directories/library_selection.hpp"
#include "routes/directories/routes.hpp"
#include "services/directories/removal.hpp"

#include <fmt/format.h>

#include <vector>

namespace varnica::routes::directories {
namespace {

nlohmann::json removed_json(const DirectoriesRemoved& r) {
  return {{"deleted", r.deleted},
          {"image_count", r.image_count},
          {"images_removed", r.images_removed},
          {"removed_images", r.removed_images}};
}

}  // namespace

AppResult<http::Response> delete_directory(const http::Request& request, app::AppState& state,
                                           const Services& services) {
  const auto directory_id = VARNICA_TRY(http::path_i64(request, "directory_id"));
  const http::QueryReader query(request);
  const auto keep_images = VARNICA_TRY(query.optional_bool("keep_images")).value_or(false);
  const auto library_id = VARNICA_TRY(query.optional_text("library_id"));
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  VARNICA_TRY_VOID(require_visible_directory(request, state, *library, directory_id));
  return http::json_response(removed_json(
      VARNICA_TRY(remove_directories({directory_id}, *library, keep_images, services))));
}

AppResult<http::Response> bulk_delete_directories(const http::Request& request,
                                                  app::AppState& state, const Services& services) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto ids = VARNICA_TRY(directory_id_list(body, "directory_ids"));
  const bool keep_images = VARNICA_TRY(flag_or(body, "keep_images", false));
  const auto library_id = VARNICA_TRY(body.optional_text("library_id"));
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  // A folder the client may not see is left alone, as if it were not listed.
  const auto visible = VARNICA_TRY(visible_directory_ids_of(request, state, *library, ids));
  return http::json_response(
      removed_json(VARNICA_TRY(remove_directories(visible, *library, keep_images, services))));
}

AppResult<http::Response> remove_parent_directory(const http::Request& request,
                                                  app::AppState& state, const Services& services) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto path = VARNICA_TRY(body.text("path"));
  const bool remove_children =
      VARNICA_TRY(body.optional_boolean("remove_children")).value_or(false);
  const auto library_id = VARNICA_TRY(body.optional_text("library_id"));
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  auto message_of = [remove_children](std::int64_t cleared, std::int64_t removed) {
    return remove_children
               ? fmt::format("Removed parent directory and {} child directories", removed)
               : fmt::format("Stopped watching parent directory ({} directories kept)", cleared);
  };

  // A client that may not see every folder acts on the children it sees only; a parent
  // without one is to it an unknown parent, left alone.
  const auto only = VARNICA_TRY(visible_children_of(request, state, *library, path));
  if (only && only->empty()) {
    return http::json_response({{"cleared", 0}, {"message", message_of(0, 0)}, {"removed", 0}});
  }

  // Out of the polling first, so a poll during the removal cannot add the children again.
  const auto watcher = services.current_watcher();
  std::optional<ParentRegistration> registration;
  if (watcher) registration = watcher->take_parent(path);
  auto outcome = remove_parent_rows(*library, path, remove_children, services, only);
  // Back in when the removal failed, or when children hidden from this client still hang
  // from the parent: it is polled for them, as after a restart, which rebuilds the parents
  // from the children's rows.
  if (watcher && registration && (!outcome || outcome->children_left))
    watcher->register_parent(path, *registration);
  if (!outcome) return outcome.error();
  return http::json_response({{"cleared", outcome->cleared},
                              {"message", message_of(outcome->cleared, outcome->removed)},
                              {"removed", outcome->removed}});
}

}  // namespace varnica::routes::directories
