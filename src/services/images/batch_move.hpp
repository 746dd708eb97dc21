// Moving images of the primary library into another watched directory's folder: each file
// under its own name or the first free numbered one, its row following it; the watcher is told
// to expect both names. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "server/zones.hpp"
#include "services/images/lookup.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnica::services::images {

// The name that a file called `name` takes at the n-th clash: "a_1.png", "README_1".
std::string numbered_name(const std::filesystem::path& name, std::uint32_t n);

// Moves the files of each id a caller restricted to `visible` may see into the folder of
// directory `target_directory_id`. NotFound "Target directory not found", BadRequest "Target
// directory path does not exist on disk"; a failure of one id is that id's error.
AppResult<BatchOutcome> move_images(db::Library& library, const server::VisibleDirectories& visible,
                                    const std::vector<std::int64_t>& ids,
                                    std::int64_t target_directory_id);

}  // namespace varnica::services::images
