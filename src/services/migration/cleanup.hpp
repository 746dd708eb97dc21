// After a migration: comparing the row counts of the main database with those of the
// per-directory databases, removing the copied images from the main database again, and
// deleting the per-directory database files whose data the main database holds. Blocking;
// run on the blocking pool. The per-directory databases visited are the files in the
// library's `directories` folder.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace varnica::services::migration {

// The MigrationVerification answer: counts of images, image_files and image_tags on both
// sides and whether the main database holds at least as many of each.
AppResult<nlohmann::json> verify_migration(db::Library& library);

// Removes from the main database what a copy inserted for the images whose file_hash occurs in
// a per-directory database: the recorded tag pairs and file rows, and the image itself when a
// copy inserted it and no other row holds on to it; each image's rows in one transaction. Rows
// the main database had before, or gained since, are kept. Gives the number of images removed.
AppResult<std::int64_t> remove_copied_images(db::Library& library);

// Whether every file_hash, every original_path and every (file_hash, tag_id) pair of the
// directory database is also in the main database; an error when either cannot be read.
Result<bool> data_present_in_main(db::Library& library, std::int64_t id);

// Deletes every per-directory database file whose data is present in the main database and
// whose pool nobody holds; the collection items, covers and watch history entries that name
// its pictures take their main-database ids in the same step, so they keep naming the same
// pictures. The answer {"deleted", "message", "success"[, "errors"]}.
nlohmann::json delete_source_databases(db::Library& library);

}  // namespace varnica::services::migration
