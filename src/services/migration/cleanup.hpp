// After a migration: comparing the main database with the per-directory databases, removing
// the copied images from the main database again, and deleting the per-directory database
// files whose content the main database holds. Blocking; run on the blocking pool. The
// per-directory databases visited are the files in the library's `directories` folder.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace varnica::services::migration {

// The MigrationVerification answer: counts of images, image_files and image_tags on both
// sides and whether the main database holds at least as many of each; per directory database,
// under "differences", what of its pictures, files, values and tags the main database does not
// hold as it does ("values_match" when nothing). "verified" only when both hold.
AppResult<nlohmann::json> verify_migration(db::Library& library);

// Removes from the main database what a copy inserted for the images whose file_hash occurs in
// the database of a folder that still keeps its own: the recorded tag pairs, that folder's file
// rows, and the image itself when a copy inserted it and no other row holds on to it; each
// image's rows in one transaction. Rows the main database had before, or gained since, are
// kept. Gives the number of images removed.
AppResult<std::int64_t> remove_copied_images(db::Library& library);

// Deletes every per-directory database file whose content the main database holds or takes
// over: a folder that still keeps its pictures there has the main database brought up to date
// from it first (what was done to its pictures after the copy is newer), the addresses of its
// pictures rebound to their main-database ids and its storage recorded as the main database,
// in one step with the deletion. A database whose values cannot be reconciled, or whose pool
// is in use, is kept and named in "errors". The answer {"deleted", "message", "success"[,
// "errors"]}.
nlohmann::json delete_source_databases(db::Library& library);

}  // namespace varnica::services::migration
