// Moving pictures into a watched directory's folder: each file under its own name or the first
// free numbered one, and the picture's record with it into the target folder's store (its own
// database or its library's main database), so the target lists the picture and the source no
// longer does. The watcher is told to expect both names. Blocking; call from a blocking-pool job.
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
// folder's files only, never those of the same content in another folder. The picture leaves
// the source folder's store and joins the target's with what was set on it (every column of
// its row, its file rows, its tags), and the collection items, covers, watch history and
// waiting tasks that named it name it in the target; between two folders of one main database
// only the file rows change folder. A picture none of whose files is at hand stays as it is.
// Both folders' counts follow. NotFound "Library '{id}' not found or not mounted", "Target
// directory not found", BadRequest "Target directory path does not exist on disk"; a failure
// of one picture is that picture's error, its files back in place.
AppResult<BatchOutcome> move_images(LibraryResolver& libraries, const std::vector<ImageRef>& refs,
                                    const std::optional<std::string>& target_library_id,
                                    std::int64_t target_directory_id);

}  // namespace varnica::services::images
