// Whether a file lies in a watched directory a viewer may see, for the file-information
// lookup. Blocking; call from a blocking-pool job.
#pragma once
#include "db/library.hpp"
#include "services/viewer.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace varnica::services::images {

// True when `canonical` lies inside a watched directory, of any of `libraries`, that the
// viewer may see; the watched folders are canonicalized too, and one that cannot be is
// skipped. False on any database failure.
bool within_visible_watched_directory(const std::vector<std::shared_ptr<db::Library>>& libraries,
                                      const Viewer& viewer, const std::filesystem::path& canonical);

}  // namespace varnica::services::images
