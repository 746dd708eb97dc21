// Storing the tags of one sidecar on one media file as manual links in its folder's store,
// then recounting the tags' `post_count` and the folder's `tagged_count` (in the main
// database, of every folder that holds the picture) while the main database and every own
// database of the library are write-locked. Blocking; runs inside a tag-file run and holds
// the tag task's persistence lock, so the two recounts never interleave.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <cstdint>
#include <set>
#include <string>

namespace varnica::services::wd14 {

struct TagImportFailure {
  AppError error;
  std::uint64_t rows_committed = 0;  // links already committed when it failed
};

// The links newly inserted (existing ones count 0), or the failure with what was committed.
// Takes one unit of `budget` per database the recount reads (each own database of the
// library, and the main one when folders are kept there), refusing with BadRequest
// "WD14 count reconciliation exceeds the 50000000-query operation limit" when too few are
// left. `tags` are distinct names in byte order.
Result<std::uint64_t, TagImportFailure> import_wd14_tags(db::Library& library,
                                                         std::int64_t directory_id,
                                                         std::int64_t image_id,
                                                         const std::set<std::string>& tags,
                                                         std::uint64_t& budget);

}  // namespace varnica::services::wd14
