/*
 * Reads watched folders from library databases and passes each one to the window's asset scope.
 * Failures stay local: an unreadable library adds no folders, and a refused folder does not stop
 * the next.
 */
#include "app/asset_grants.hpp"

#include "app/state.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace varnica::app {
namespace {

constexpr const char* kAssetGrantsLogTarget = "varnica_lib::server::state";

// Every watched folder of one library; nothing when the library cannot be read.
std::vector<std::string> watched_paths(db::Library& library) {
  std::vector<std::string> paths;
  auto conn = library.pool->get();
  if (!conn) return paths;
  auto stmt = (*conn)->prepare("SELECT path FROM watch_directories");
  if (!stmt) return paths;
  for (;;) {
    auto row = stmt->step();
    // A failed step ends the loop just like the last row, so the folders read so far are still
    // granted.
    if (!row || !*row) break;
    if (auto path = stmt->get_opt_text(0)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

void allow_asset_directory(AppState& state, const std::filesystem::path& folder) {
  const auto scope = state.asset_scope.get();
  if (!scope) return;
  if (auto allowed = scope->allow_directory(folder, /*recursive=*/true); !allowed) {
    log_warn(kAssetGrantsLogTarget, fmt::format("[AssetScope] Failed to allow '{}': {}",
                                                folder.string(), allowed.error().message));
  }
}

void allow_library_asset_dirs(AppState& state, db::Library& library) {
  // The list is complete and its connection released before the first grant is made.
  for (const auto& path : watched_paths(library)) allow_asset_directory(state, path);
}

void allow_watched_asset_dirs(AppState& state) {
  for (const auto& library : state.libraries.all_libraries())
    allow_library_asset_dirs(state, *library);
}

}  // namespace varnica::app
