// Moving pictures into a watched directory's folder: each file
// under its own name or the first free numbered one, its row following it; the watcher is told
// to expect both names. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/images/lookup.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::images {

// The name that a file called `name` takes at the n-th clash: "a_1.png", "README_1".
std::string numbered_name(const std::filesystem::path& name, std::uint32_t n);

// Moves the files of each picture the caller may see into the folder of directory
// `target_directory_id` of the target library (absent: the primary one): the addressed
// folder's files only, never those of the same content in another folder. The file rows of
// a picture kept in the main database become the target's when it keeps its rows in that
// main database too, and both folders' counts follow. NotFound "Library '{id}' not found or not
// mounted", "Target directory not found", BadRequest "Target directory path does not exist on
// disk"; a failure of one picture is that picture's error.
AppResult<BatchOutcome> move_images(LibraryResolver& libraries, const std::vector<ImageRef>& refs,
                                    const std::optional<std::string>& target_library_id,
                                    std::int64_t target_directory_id);

}  // namespace varnica::services::images
