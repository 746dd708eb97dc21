// After a migration: comparing the main database with the per-directory databases, removing
// the copied images from the main database again, and deleting the per-directory database
// files whose content the main database holds. Blocking; run on the blocking pool. The
// per-directory databases visited are the files in the library's `directories` folder.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>

namespace varnica::services::migration {

// The MigrationVerification answer: counts of images, image_files and image_tags on both
// sides; per directory database, under "differences", what of its pictures, files, values and
// tags the main database does not hold as it does. "images_match", "files_match",
// "tags_match" and "values_match" say that no folder's pictures, file rows, tags or values
// differ, each folder compared with what the main database holds for it (content that several
// folders share counts for each); "verified" that all four hold, so nothing would be lost.
AppResult<nlohmann::json> verify_migration(db::Library& library);

// Removes from the main database what a copy inserted for the images whose file_hash occurs in
// the database of a folder that still keeps its own: the recorded tag pairs, that folder's file
// rows, and the image itself when a copy inserted it and no other row holds on to it; each
// image's rows in one transaction. Rows the main database had before, or gained since, are
// kept. Gives the number of images removed.
AppResult<std::int64_t> remove_copied_images(db::Library& library);

// A folder whose pictures moved into the main database: the new id of each of its pictures,
// by its id in the folder's database; a picture not named here is gone.
struct MovedFolder {
  std::int64_t directory_id = 0;
  std::map<std::int64_t, std::int64_t> new_ids;
};
// Told of each moved folder before any store of it can be opened again; must be quick.
using OnFolderMoved = std::function<void(const MovedFolder&)>;

// Deletes every per-directory database file whose content the main database holds or takes
// over: a folder that still keeps its pictures there has the main database brought up to date
// from it first (what was done to its pictures after the copy is newer; of a picture other
// folders share, what either side changed after the copy), the addresses of its pictures
// rebound to their main-database ids (`on_moved` rebinds those held outside the database) and
// its storage recorded as the main database, in one step with the deletion. A database whose
// values cannot be reconciled, or whose pool is in use, is kept and named in "errors". The
// answer {"deleted", "message", "success"[, "errors"]}.
nlohmann::json delete_source_databases(db::Library& library, const OnFolderMoved& on_moved = {});

}  // namespace varnica::services::migration
