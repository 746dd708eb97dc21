// Copying one directory's image data (images, image_files, image_tags) from its own
// database into the library's main database, and the counts and names the worker needs.
// Blocking; run on the blocking pool. No directory database is ever created here.
#pragma once
#include "core/result.hpp"
#include "db/library.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::migration {

struct DirectoryCopyOutcome {
  std::vector<std::string> errors;
  std::int64_t migrated = 0;  // rows inserted or found present
  std::int64_t skipped = 0;   // rows whose file_hash the main database already held
  std::int64_t failed = 0;    // rows whose insert failed (never counted in `migrated`)
};

// The number of images in the existing databases of the listed directories (each listing
// counts once per occurrence); a database that cannot be opened or counted adds 0.
std::int64_t count_directory_images(db::Library& library, const std::vector<std::int64_t>& ids);

struct DirectoryName {
  std::string path;
  std::optional<std::string> name;
};
// The directory's path and name from `watch_directories`, or nothing.
std::optional<DirectoryName> read_directory_name(db::Library& library, std::int64_t id);

// The name a directory is shown by: `name`, else the last component of `path`, else `path`.
std::string display_name(const DirectoryName& directory);

// The columns of `images` a copy carries over, in the table's order: all but `id`.
std::vector<std::string> copied_image_columns();

// The values a user changes on a picture, directly or through the tasks they start.
inline constexpr std::array<const char*, 14> kUserValueColumns = {"rating",
                                                                  "is_favorite",
                                                                  "prompt",
                                                                  "negative_prompt",
                                                                  "model_name",
                                                                  "sampler",
                                                                  "seed",
                                                                  "steps",
                                                                  "cfg_scale",
                                                                  "num_faces",
                                                                  "min_detected_age",
                                                                  "max_detected_age",
                                                                  "detected_ages",
                                                                  "age_detection_data"};

// Creates, when missing, the ledger of the main database: the images, file rows and tag pairs a
// copy inserted, which are the only rows a clean-up may remove again; and, per folder and
// picture, the user values and tags the folder's picture held when it was copied, beside the
// main database's values then, so that a later reconciliation tells what changed after the
// copy on either side.
Result<void> ensure_copy_ledger(db::Connection& main);

// Copies every image of the directory's database into the main database: an image whose
// file_hash is present is not inserted again but gains the missing file rows and tag pairs.
// Every row inserted is recorded in the ledger, in one step with the row, and so are the
// values and tags each picture had in the folder when it was first copied. `name` is used in
// the error texts only. A missing database copies nothing.
DirectoryCopyOutcome copy_directory_images(db::Library& library, std::int64_t id,
                                           const std::string& name);

}  // namespace varnica::services::migration
