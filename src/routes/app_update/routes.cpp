/*
 * Tells a client whether an Android package can be offered and sends that package. Both handlers
 * search the disk again on each request through find_apk_for and keep nothing between calls, so a
 * package added or removed while the server runs is noticed without a restart.
 */
#include "routes/app_update/routes.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/state_handler.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::app_update {
namespace fs = std::filesystem;

namespace {

// Only a regular file is a package: a folder or device of that name is never served.
bool is_package(const fs::path& path) {
  // The error_code overload does not throw, so a missing or unreadable path simply counts as no
  // package.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // Linux exposes the running program through this link. If it cannot be read, the folder beside
  // the program is left out of the search.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> find_apk_for(const app::AppState& state) {
  return find_apk_path(state.data_dir(), executable_dir());
}

}  // namespace

std::optional<fs::path> find_apk_path(const fs::path& data_dir,
                                      const std::optional<fs::path>& exe_dir) {
  const fs::path root = data_dir.lexically_normal();
  // A trailing slash leaves an empty filename, so one more step up is needed: "/srv/data/" goes to
  // "/srv/data" and then "/srv", the same parent that "/srv/data" reaches in one step.
  const fs::path parent = root.has_relative_path() && root.filename().empty()
                              ? root.parent_path().parent_path()
                              : root.parent_path();
  // A bare relative name such as "data" has an empty parent, and "/" is its own parent; neither
  // gives a place to search.
  if (parent.empty() || parent == root) return std::nullopt;
  const fs::path first = parent / "updates" / kApkFileName;
  if (is_package(first)) return first;
  if (exe_dir && is_package(*exe_dir / kApkFileName)) return *exe_dir / kApkFileName;
  return first;
}

AppResult<http::Response> check_app_update(const http::Request& request, app::AppState& state) {
  const http::QueryReader query(request);
  auto platform = query.optional_text("platform");
  if (!platform) return platform.error();
  auto current = query.optional_text("current_version");
  if (!current) return current.error();
  const auto apk = find_apk_for(state);
  // The path may be a candidate that does not exist, so the file is tested again. A request
  // without a platform counts as "android".
  const bool apk_available = apk && is_package(*apk) && platform->value_or("android") == "android";
  return http::json_response({{"apk_available", apk_available},
                              {"update_available", current->value_or("0.0.0") != VARNICA_VERSION},
                              {"version", VARNICA_VERSION}});
}

AppResult<http::Response> download_apk(const http::Request& request, app::AppState& state) {
  const auto apk = find_apk_for(state);
  if (!apk) return AppError::not_found("No APK file found");
  if (!is_package(*apk)) return AppError::not_found("APK file not found");
  auto response = http::file_response(request, *apk, "application/vnd.android.package-archive");
  if (!response) return AppError::internal("IO error: " + response.error().message);
  response->headers.set("content-disposition", "attachment; filename=\"Varnica.apk\"");
  return std::move(*response);
}

void register_app_update_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  router.get("/api/app-update/check", with_state(state, check_app_update));
  router.get("/api/app-update/download", with_state(state, download_apk));
}

}  // namespace varnica::routes::app_update
