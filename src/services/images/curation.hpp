// Curation of one image's media files in one folder (in either store: the folder's file rows
// only): discarding moves them into a dumpster folder and marks their rows, restoring moves
// them back; the watcher is told to expect the moves, and a
// failed row update moves the files back. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::images {

inline constexpr std::string_view kWatchDirectoryNotFound = "Watch directory not found";
inline constexpr std::string_view kDiscardedFileNotFound = "Discarded image file not found";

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

// Moves the image's kept files of directory `directory_id` to their dumpster places (under
// `dumpster` when given, else the watched folder's own) and marks them discarded; the number
// moved. NotFound "Watch directory not found", "Image file not found or already discarded".
AppResult<std::size_t> discard_image(db::Library& library, std::int64_t directory_id,
                                     std::int64_t image_id,
                                     const std::optional<std::filesystem::path>& dumpster);

// Moves the image's discarded files back to where they were; the number moved. NotFound
// "Discarded image file not found", BadRequest when a former path is taken meanwhile.
AppResult<std::size_t> restore_image(db::Library& library, std::int64_t directory_id,
                                     std::int64_t image_id);

}  // namespace varnica::services::images
