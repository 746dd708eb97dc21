// /api/app-update: the companion Android package's update check and download. The package
// "Varnica.apk" is looked for beside the data folder (in "updates") and beside the program;
// it is only read. Handlers are synchronous and run on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::app_update {

inline constexpr const char* kApkFileName = "Varnica.apk";

// The package to offer: <parent of data dir>/updates/Varnica.apk when it is a regular file
// (links followed), else <executable_dir>/Varnica.apk when that is one, else the first
// candidate although nothing usable is there. Nothing when the data dir has no parent.
std::optional<std::filesystem::path> find_apk_path(
    const std::filesystem::path& data_dir,
    const std::optional<std::filesystem::path>& executable_dir);

// GET /api/app-update/check?platform=&current_version=
AppResult<http::Response> check_app_update(const http::Request& request, app::AppState& state);
// GET /api/app-update/download: the package streamed from disk.
AppResult<http::Response> download_apk(const http::Request& request, app::AppState& state);

void register_app_update_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::app_update
