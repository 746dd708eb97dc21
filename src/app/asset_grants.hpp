// Grants to the window's asset-protocol scope: one watched folder (with everything below it)
// at a time, and every watched folder of every open library at start-up. Callable from any
// thread; allow_watched_asset_dirs does database work and belongs on the blocking pool.
#pragma once
#include <filesystem>

namespace varnica::app {

struct AppState;

// Allows `folder` recursively in the scope held by the state. Does nothing before the setup
// hook has filled the slot; a refused grant is logged at Warn and otherwise ignored.
void allow_asset_directory(AppState& state, const std::filesystem::path& folder);

// allow_asset_directory for every `path` of `watch_directories` in every open library. A
// library whose connection or query fails is passed over without a log line.
void allow_watched_asset_dirs(AppState& state);

}  // namespace varnica::app
