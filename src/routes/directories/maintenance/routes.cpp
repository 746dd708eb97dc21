/*
 * Connects the maintenance requests on watched directories to the operations that carry them out.
 * Handlers parse the request, resolve the library and check that the client may see the directory
 * before they start the job, whose JSON or error becomes the response. Routes without a body share
 * one template for these steps; those with a body spell them out. Deduplication names no directory
 * and skips them. Jobs reach the task queue and the watcher through callbacks that hold the
 * program state weakly.
 */
#include "routes/directories/maintenance/routes.hpp"

#include "app/environment.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "http/readers.hpp"
#include "routes/directories/library_selection.hpp"
#include "services/directories/maintenance/comfyui.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/directories/maintenance/dedup.hpp"
#include "services/directories/maintenance/prune.hpp"
#include "services/directories/maintenance/repair.hpp"
#include "services/directories/maintenance/verification.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varnica::routes::directories::maintenance {
namespace fs = std::filesystem;

namespace {

using http::Request;
using http::Response;
using StatePtr = std::shared_ptr<app::AppState>;

// The common end of the handlers: an error passes through unchanged, so its kind still decides the
// response, and a result becomes the JSON body.
AppResult<Response> answer(AppResult<nlohmann::json> outcome) {
  if (!outcome) return outcome.error();
  return http::json_response(*outcome);
}

// The form in which the prune request's library id is logged: None, or Some("id").
std::string debug_form(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : "None";
}

// Folders a dumpster must stay out of: every library folder (the data directory among them)
// and the web front end.
std::vector<fs::path> protected_folders(const app::AppState& state) {
  // Gathered anew for each prune request that names a dumpster, so the list follows the libraries
  // open at that moment. The front end is added only when its folder is found.
  std::vector<fs::path> folders;
  for (const auto& library : state.libraries.all_libraries()) folders.push_back(library->root);
  if (auto frontend = app::find_frontend_dir()) folders.push_back(*frontend);
  return folders;
}

// A node-id member: a text, or (as the web interface sends it) an array of texts joined with
// ","; null or absent keeps the column.
http::Read<std::optional<std::string>> node_ids_member(const nlohmann::json& value,
                                                       std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  const auto is_text = [](const nlohmann::json& item) { return item.is_string(); };
  if (value.is_array() && std::all_of(value.begin(), value.end(), is_text)) {
    std::string joined;
    for (const auto& item : value) {
      // The address test marks the first element, so a separator is written even after an empty
      // first text: ["4","7"] gives "4,7" and ["","7"] gives ",7". An empty array gives an empty
      // text, which unlike null is a value to store.
      if (!joined.empty() || &item != &value.front()) joined += ",";
      joined += item.get_ref<const std::string&>();
    }
    return std::optional<std::string>(std::move(joined));
  }
  return http::json_shape_refusal(
      fmt::format("invalid type: {}, expected a string or an array of strings for `{}`",
                  value.type_name(), key));
}

http::Read<std::optional<std::string>> format_member(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return http::json_shape_refusal(
      fmt::format("invalid type: {}, expected a string for `metadata_format`", value.type_name()));
}

// The body as an object of three optional members, or an array of the three in that order.
http::Read<ComfyUiConfigUpdate> read_comfyui_config(const Request& request) {
  const auto body = VARNICA_TRY(http::json_body(request));
  // One shared null stands for each member the body leaves out, so the readers below treat absent
  // and null alike. It is static and const, so concurrent requests can point at it.
  static const nlohmann::json kNull;
  const nlohmann::json* members[3] = {&kNull, &kNull, &kNull};
  const char* names[3] = {"comfyui_prompt_node_ids", "comfyui_negative_node_ids",
                          "metadata_format"};
  if (body.is_object()) {
    for (int i = 0; i < 3; ++i) {
      // Pointers into `body` avoid copying the members; they stay valid because `body` lives to
      // the end of the function. Keys other than the three names are ignored.
      if (auto it = body.find(names[i]); it != body.end()) members[i] = &*it;
    }
  } else if (body.is_array()) {
    // In the array form position alone names a member, so a shorter or longer array is refused. A
    // member to be left unchanged is sent as null, as in ["4",null,null].
    if (body.size() != 3) {
      return http::json_shape_refusal(
          fmt::format("invalid length {}, expected an array of 3 elements", body.size()));
    }
    for (std::size_t i = 0; i < 3; ++i) members[i] = &body[i];
  } else {
    return http::json_shape_refusal(
        fmt::format("invalid type: {}, expected an object", body.type_name()));
  }
  ComfyUiConfigUpdate update;
  // Members are checked in this fixed order, so with several bad ones the refusal is about the
  // first.
  update.prompt_node_ids = VARNICA_TRY(node_ids_member(*members[0], names[0]));
  update.negative_node_ids = VARNICA_TRY(node_ids_member(*members[1], names[1]));
  update.metadata_format = VARNICA_TRY(format_member(*members[2]));
  return update;
}

// The handler shape of a route without a body: the directory id, the library, one job.
template <class Job>
http::Handler directory_route(StatePtr state, Job job) {
  // Wraps a job in the shared steps. A bad directory id is reported first, then a bad query, an
  // unknown library and a hidden directory; the job runs only after all of them pass. A directory
  // without a row also passes, so the job itself must answer for it. The library's shared pointer
  // is held until the job returns.
  return
      [state = std::move(state), job = std::move(job)](const Request& req) -> AppResult<Response> {
        const auto id = VARNICA_TRY(http::path_i64(req, "directory_id"));
        const auto library_id = VARNICA_TRY(read_library_query(req));
        const auto library = VARNICA_TRY(resolve_request_library(*state, library_id));
        VARNICA_TRY_VOID(require_visible_directory(req, *state, *library, id));
        return answer(job(library, id));
      };
}

}  // namespace

MaintenanceServices maintenance_services(const StatePtr& state) {
  MaintenanceServices services;
  // A weak handle: the router lives inside the server the state outlives, but must not keep
  // the state alive by itself.
  services.enqueue_task =
      [weak = std::weak_ptr<app::AppState>(state)](
          std::string_view type, const nlohmann::json& payload, std::int32_t priority,
          std::optional<std::int64_t> image_id) -> AppResult<std::optional<std::int64_t>> {
    // The lock gives a strong handle for the length of this call, so the state cannot go away
    // while the task is being added. Once the state is gone the caller gets an error.
    const auto app = weak.lock();
    if (!app) return AppError::service_unavailable("The task queue is not available");
    // Tasks go into the primary library's queue whichever library the directory belongs to, so the
    // payload has to tell the worker which one is meant.
    return varnica::services::task_queue::enqueue_task(*app->libraries.primary(),
                                                       app->task_queue_control->wake, type, payload,
                                                       priority, image_id);
  };
  services.rewatch_directory = [weak = std::weak_ptr<app::AppState>(state)](
                                   const std::shared_ptr<db::Library>& library, std::int64_t id,
                                   const std::string& path, bool recursive) {
    const auto app = weak.lock();
    auto watcher = app ? app->watcher.get() : nullptr;
    if (!watcher) return;
    // The old watch goes first because the new one is registered under the same directory id, with
    // the changed path.
    varnica::services::directory_watcher::unwatch_directory(*watcher, *library, id);
    varnica::services::directory_watcher::watch_directory(*watcher, id, path, recursive, library);
  };
  services.refresh_watches = [weak = std::weak_ptr<app::AppState>(state)] {
    const auto app = weak.lock();
    if (auto watcher = app ? app->watcher.get() : nullptr)
      varnica::services::directory_watcher::refresh_watches(*watcher);
  };
  return services;
}

http::Router directory_maintenance_routes(StatePtr state) {
  // The services must be built in a statement of their own before `state` is moved from; as
  // arguments of one call the two could be evaluated in either order.
  auto services = maintenance_services(state);
  return directory_maintenance_routes(std::move(state), std::move(services));
}

http::Router directory_maintenance_routes(StatePtr state, MaintenanceServices services) {
  // The handlers capture this one instance instead of copying the callbacks. It is const because
  // several handlers may use it at the same time.
  auto shared = std::make_shared<const MaintenanceServices>(std::move(services));
  http::Router routes;

  routes.post(
      "/{directory_id}/verify",
      directory_route(state, [](const std::shared_ptr<db::Library>& library, std::int64_t id) {
        return verify_directory(*library, id);
      }));

  routes.post(
      "/{directory_id}/clean-deleted",
      directory_route(state, [](const std::shared_ptr<db::Library>& library, std::int64_t id) {
        return clean_deleted_files_job(*library, id);
      }));

  routes.post("/{directory_id}/repair",
              directory_route(
                  state, [shared](const std::shared_ptr<db::Library>& library, std::int64_t id) {
                    return repair_directory(*library, id, shared->enqueue_task);
                  }));

  routes.post("/{directory_id}/prune", [state](const Request& req) -> AppResult<Response> {
    const auto id = VARNICA_TRY(http::path_i64(req, "directory_id"));
    const auto library_id = VARNICA_TRY(read_library_query(req));
    // The body is parsed before the library is resolved, so a malformed request is refused without
    // a lookup and without the log lines below.
    const auto body = VARNICA_TRY(http::JsonFields::from(req));
    const auto dumpster_path = VARNICA_TRY(body.optional_text("dumpster_path"));
    log_info(kLogTarget, fmt::format("[Prune] Request: directory_id={}, library_id={}", id,
                                     debug_form(library_id)));
    const auto library = VARNICA_TRY(resolve_request_library(*state, library_id));
    log_info(kLogTarget, fmt::format("[Prune] Resolved library: uuid={}, name={}, data_dir={}",
                                     library->uuid, library->name, path_text(library->root)));
    VARNICA_TRY_VOID(require_visible_directory(req, *state, *library, id));
    // The dumpster is looked at only after the visibility check, so a client that may not see the
    // directory learns nothing from dumpster errors. Without a dumpster the folder check is
    // skipped and the prune job receives the empty optional.
    const auto dumpster = VARNICA_TRY(requested_dumpster(dumpster_path, *library, id));
    if (dumpster) VARNICA_TRY_VOID(check_dumpster_folder(*dumpster, protected_folders(*state)));
    return answer(prune_directory(dumpster, *library, id));
  });

  routes.patch("/{directory_id}/path", [state, shared](const Request& req) -> AppResult<Response> {
    const auto id = VARNICA_TRY(http::path_i64(req, "directory_id"));
    const auto library_id = VARNICA_TRY(read_library_query(req));
    const auto body = VARNICA_TRY(http::JsonFields::from(req));
    const auto requested = VARNICA_TRY(body.text("new_path"));
    // The new path is made canonical before the library is looked up, so a path that fails here is
    // reported ahead of an unknown library or a hidden directory, and no row has been touched.
    const auto new_path = VARNICA_TRY(canonical_new_path(requested));
    const auto library = VARNICA_TRY(resolve_request_library(*state, library_id));
    VARNICA_TRY_VOID(require_visible_directory(req, *state, *library, id));
    // The library goes in as a shared pointer, not a reference, because the rewatch callback
    // passes it on to the watcher.
    return answer(apply_directory_path_change(new_path, library, id, shared->rewatch_directory));
  });

  routes.get(
      "/{directory_id}/comfyui-nodes",
      directory_route(state, [](const std::shared_ptr<db::Library>& library, std::int64_t id) {
        return collect_comfyui_nodes(*library, id);
      }));

  routes.patch("/{directory_id}/comfyui-config",
               [state](const Request& req) -> AppResult<Response> {
                 const auto id = VARNICA_TRY(http::path_i64(req, "directory_id"));
                 const auto library_id = VARNICA_TRY(read_library_query(req));
                 const auto update = VARNICA_TRY(read_comfyui_config(req));
                 // The format is checked before anything is written, so a refused format leaves
                 // the node id columns unchanged too.
                 VARNICA_TRY_VOID(check_metadata_format(update.metadata_format));
                 const auto library = VARNICA_TRY(resolve_request_library(*state, library_id));
                 VARNICA_TRY_VOID(require_visible_directory(req, *state, *library, id));
                 return answer(apply_comfyui_config(*library, id, update));
               });

  routes.post(
      "/{directory_id}/reextract-metadata",
      directory_route(state,
                      [shared](const std::shared_ptr<db::Library>& library,
                               std::int64_t id) -> AppResult<nlohmann::json> {
                        // Tested before the job starts, so that without a queue the request ends
                        // before any directory is read for re-extraction.
                        if (!shared->enqueue_task) {
                          return AppError::service_unavailable("The task queue is not available");
                        }
                        return queue_metadata_reextraction(*library, id, shared->enqueue_task);
                      }));

  routes.post("/dedup", [state, shared](const Request&) -> AppResult<Response> {
    // Works on the list of libraries open at this moment and hands the job the callback that
    // refreshes the watches; without a running watcher that callback does nothing.
    return answer(dedup_directories(state->libraries.all_libraries(), shared->refresh_watches));
  });
  return routes;
}

}  // namespace varnica::routes::directories::maintenance
