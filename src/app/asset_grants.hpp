// Grants to the window's asset-protocol scope: one watched folder (with everything below it)
// at a time, and every watched folder of every open library at start-up. Callable from any
// thread; allow_watched_asset_dirs does database work and belongs on the blocking pool.
#pragma once
#include <filesystem>

namespace varnica::db {
struct Library;
}

namespace varnica::app {

struct AppState;

// Allows `folder` recursively in the scope held by the state. Does nothing before the setup
// hook has filled the slot; a refused grant is logged at Warn and otherwise ignored.
void allow_asset_directory(AppState& state, const std::filesystem::path& folder);

// allow_asset_directory for every `path` of the library's `watch_directories`; nothing when its
// connection or query fails.
void allow_library_asset_dirs(AppState& state, db::Library& library);

// allow_library_asset_dirs for every open library.
void allow_watched_asset_dirs(AppState& state);

}  // namespace varnica::app
