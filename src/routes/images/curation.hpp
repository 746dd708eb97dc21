// Curation: POST /api/images/{image_id}/curation-discard moves every active file of an image
// into a dumpster folder, POST /api/images/{image_id}/curation-restore moves them back. The
// image's record and tags stay; its file rows remember where each file came from. Moves never
// replace a file and are undone when a later step fails. Handlers run on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// Moves one media file, creating the target's folders; never replaces a file. BadRequest
// "Refusing to overwrite existing file: {to}", or Internal "Failed to create dumpster
// directory: ...", "Failed to copy media to dumpster: ...", "Failed to remove original
// media: ...".
AppResult<void> move_media_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The dumpster place of `file`: its part below `watched_folder` (or its name alone) under
// watched_folder/dumpster, or under dumpster/<library uuid>/<directory id> when a dumpster
// folder is given. BadRequest "Invalid source path" for a path without a file name or whose
// part below the folder climbs out of it.
AppResult<std::filesystem::path> dumpster_target_path(
    const std::filesystem::path& file, const std::filesystem::path& watched_folder,
    const std::optional<std::filesystem::path>& dumpster, const std::string& library_uuid,
    std::int64_t directory_id);

AppResult<http::Response> curation_discard(const http::Request& request, app::AppState& state);
AppResult<http::Response> curation_restore(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
