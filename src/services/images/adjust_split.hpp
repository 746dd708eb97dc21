// Splitting one folder's copy of a main-database picture off into a picture of its own, so
// that rewriting its file changes no other folder's picture. Blocking; run inside the
// write-back's blocking-pool job.
#pragma once
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "services/folder_store/picture_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace varnica::services::images {

// Inside the caller's write transaction on the main database `store` keeps the folder in: a
// new picture row with everything the row of `image_id` holds (favourite, rating, ages,
// generation metadata, view count, times) but `rewritten`'s content and `original_filename`,
// with this folder's file rows (and so their curation state) moved onto it and the picture's
// tags copied, each tag counting one picture more. Gives the new picture's id; nothing when
// the row of `image_id` no longer has `expected_hash`.
Result<std::optional<std::int64_t>> split_off_folder_picture(
    folder_store::FolderStore& store, std::int64_t image_id, std::string_view expected_hash,
    const folder_store::RewrittenPicture& rewritten, const std::string& original_filename);

// Moves the collection items, collection covers and watch history that name the picture at
// (library, directory, `from`) on `conn` (the primary library's main database) to `to`.
Result<void> rebind_picture_address(db::Connection& conn, const std::string& library_uuid,
                                    std::int64_t directory_id, std::int64_t from, std::int64_t to);

}  // namespace varnica::services::images
