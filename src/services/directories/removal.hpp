// Removing watched directories from a library: their watches, their own databases, their
// rows and what they leave at library level (tag counts, thumbnails no image uses any more),
// one directory at a time or every child of a parent folder. Blocking; call from a
// blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/directories/collaborators.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace varnica::services::directories {

struct DirectoriesRemoved {
  std::int64_t deleted = 0;
  std::int64_t image_count = 0;  // the images the directories held
  bool images_removed = false;   // some directory's images went with it
};

// Unwatches, then removes the directories of `ids` in order: traces, database, row; then the
// thumbnails that no image of the library uses any more. With `keep_images` the tag counts
// and thumbnails stay.
AppResult<DirectoriesRemoved> remove_directories(const std::vector<std::int64_t>& ids,
                                                 db::Library& library, bool keep_images,
                                                 const DirectoryServices& services);

struct ParentRowsRemoved {
  std::int64_t cleared = 0;  // children unlinked from the parent
  std::int64_t removed = 0;  // children removed
};

// The children of the parent `path`: unlinked, or with `remove_children` unwatched and removed
// with their databases (their tag counts and thumbnails stay).
AppResult<ParentRowsRemoved> remove_parent_rows(db::Library& library, const std::string& path,
                                                bool remove_children,
                                                const DirectoryServices& services);

}  // namespace varnica::services::directories
