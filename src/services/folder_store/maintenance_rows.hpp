// The statements of the per-folder maintenance jobs (verification, cleaning, repair, prune,
// path change, re-extraction, removal and deduplication) on one folder's pictures, in
// whichever database keeps them: each reads or writes the folder's own file rows only, and a
// picture row goes only with its last file row. Blocking; on the connections of the store.
#pragma once
#include "core/result.hpp"
#include "services/folder_store/folder_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services::folder_store {

enum class FileRows {
  All,
  NotOffline,  // file_status is not 'drive_offline'
};

// The folder's file rows of that kind, by id; a row with a NULL id, picture or
// path is passed over.
Result<std::vector<FileRow>> folder_file_rows(FolderStore& store, FileRows which);

// Marks the folder's file row present: file_exists = 1, file_status 'available'.
Result<void> mark_file_available(FolderStore& store, std::int64_t file_id);
// Marks it 'drive_offline', seen so at `verified_at` (RFC 3339).
Result<void> mark_file_offline(FolderStore& store, std::int64_t file_id,
                               const std::string& verified_at);
// Marks the folder's file row of `path` 'missing' (file_exists = 0), seen so at `verified_at`
// (RFC 3339); true when it changed, false when there is no such row or it is marked already.
Result<bool> mark_file_missing(FolderStore& store, const std::string& path,
                               const std::string& verified_at);
// Points the folder's file row at `path` and marks it present.
Result<void> relink_file(FolderStore& store, std::int64_t file_id, const std::string& path);
// The number of the folder's file rows other than `file_id` that record `path`.
Result<std::int64_t> other_rows_of_path(FolderStore& store, const std::string& path,
                                        std::int64_t file_id);

// The paths of the folder's file rows whose picture is not a favourite, in the store's order.
Result<std::vector<std::string>> unfavoured_file_paths(FolderStore& store);

// (picture, path) of every file row of the folder with file_exists = 1, in the store's order.
Result<std::vector<std::pair<std::int64_t, std::string>>> existing_files(FolderStore& store);

// Rewrites the folder's file paths that start with `old_prefix` (compared exactly: no
// wildcards, letter case counts) to start with `new_prefix`; gives the number rewritten.
Result<std::int64_t> rewrite_path_prefix(FolderStore& store, const std::string& old_prefix,
                                         const std::string& new_prefix);

// What the folder's pictures leave at library level when the folder goes.
struct FolderLeavings {
  std::int64_t images = 0;          // the pictures the folder holds
  std::int64_t leaving = 0;         // of those, the ones no other folder holds: they go with it
  std::vector<std::string> hashes;  // their contents
  std::vector<std::pair<std::int64_t, std::int64_t>> tags;  // (tag id, their links to it)
};
Result<FolderLeavings> folder_leavings(FolderStore& store);

// Deletes the folder's file rows and the pictures they leave without one (their tags go by
// cascade); gives the number of pictures deleted. In a folder's own database this empties
// it; removing such a folder deletes the file instead.
Result<std::int64_t> delete_folder_rows(FolderStore& store);

}  // namespace varnica::services::folder_store
