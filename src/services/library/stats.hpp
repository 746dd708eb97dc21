// The library-wide counts of the primary library: its pictures, favourites, ratings, missing
// files, tags, watched folders and waiting tasks, over its folders in either store. Blocking;
// call from a blocking-pool job.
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

// Sums the pictures of every watched folder, a picture that two main-database folders hold
// once; a folder that cannot be opened and a count that cannot be read count as zero.
AppResult<LibraryStats> library_stats(db::Library& library);

// The pictures of every watched folder that carry no tag, counted as library_stats counts.
AppResult<std::int64_t> untagged_image_count(db::Library& library);

}  // namespace varnica::services::library
