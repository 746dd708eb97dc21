// The library-wide counts of the primary library: its images, favourites, ratings, missing
// files, tags, watched directories and waiting tasks. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace varnica::services::library {

struct LibraryStats {
  std::int64_t total_images = 0;
  std::int64_t favorites = 0;
  std::int64_t total_tags = 0;
  std::int64_t watch_directories = 0;
  std::int64_t missing_files = 0;
  std::map<std::string, std::int64_t> by_rating;  // an empty rating counts as "unrated"
  std::int64_t queue_pending = 0;
  std::int64_t queue_processing = 0;
};

// Sums every directory database that exists; a count that cannot be read counts as zero.
AppResult<LibraryStats> library_stats(db::Library& library);

// The images of every directory database that carry no tag.
AppResult<std::int64_t> untagged_image_count(db::Library& library);

}  // namespace varnica::services::library
