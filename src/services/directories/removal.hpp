// Removing watched directories from a library: their watches, their pictures (a folder's own
// database goes whole; in the main database its file rows and the pictures no other folder
// holds), their rows and what they leave at library level (tag counts, thumbnails no picture
// uses any more), one directory at a time or every child of a parent folder. Blocking; call
// from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/directories/collaborators.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::directories {

// What removing one watched folder did.
struct FolderRemoved {
  bool found = false;                  // the library watched it; its row went
  bool pictures_read = false;          // its pictures could be read, so they were counted
  std::int64_t images = 0;             // the pictures it held
  std::int64_t images_deleted = 0;     // those that went with it (no other folder held them)
  std::vector<std::string> hashes;     // their contents, when traces were cleaned
  std::optional<Error> database_left;  // why its own database files are still there
};

// Removes folder `directory_id`: its pictures, then its row, in one transaction of the main
// database with its share of the tag counts when `clean_traces`; a failed row delete
// changes nothing (the error). A folder's own database is read when it can be (one that
// cannot be opened still goes) and deleted after the row; a leftover database file of an id
// the library does not watch is deleted too. The thumbnails of `hashes` are the caller's to
// delete once every removal is done.
AppResult<FolderRemoved> remove_folder(db::Library& library, std::int64_t directory_id,
                                       bool clean_traces);

struct DirectoriesRemoved {
  std::int64_t deleted = 0;
  std::int64_t image_count = 0;     // the pictures the directories held
  bool images_removed = false;      // some directory's pictures were read and cleaned up
  std::int64_t removed_images = 0;  // the pictures that went with the directories
};

// Unwatches, then removes the directories of `ids` in order; then the thumbnails that no
// picture of the library uses any more. With `keep_images` the tag counts and thumbnails
// stay.
AppResult<DirectoriesRemoved> remove_directories(const std::vector<std::int64_t>& ids,
                                                 db::Library& library, bool keep_images,
                                                 const DirectoryServices& services);

struct ParentRowsRemoved {
  std::int64_t cleared = 0;  // children unlinked from the parent
  std::int64_t removed = 0;  // children removed
  // With `only`: children outside it still link to the parent, so it stays a parent.
  bool children_left = false;
};

// The children of the parent `path` (with `only`, just those of its ids): unlinked, or with
// `remove_children` unwatched and removed one by one with their pictures (their tag counts and
// thumbnails stay).
AppResult<ParentRowsRemoved> remove_parent_rows(
    db::Library& library, const std::string& path, bool remove_children,
    const DirectoryServices& services,
    const std::optional<std::vector<std::int64_t>>& only = std::nullopt);

}  // namespace varnica::services::directories
