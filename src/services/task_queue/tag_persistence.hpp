// Storing one image's automatic tags: tag rows in the library's main database, the image's
// links in its folder's store (its own database or the main one), then the recount of
// `post_count`. Manual links are never
// touched. Blocking; run on the blocking pool. All persistence of the process is serialised
// by one lock, and recounts by a second lock taken inside it.
#pragma once
#include "core/app_error.hpp"
#include "core/poisonable_mutex.hpp"
#include "db/library.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::services::task_queue {

struct TagPrediction {
  std::string name;       // trimmed, blanks turned into "_", never empty
  std::string category;   // one of the five tag categories
  double confidence = 0;  // 0 to 1
};

// The lock every tag write of the process holds while it stores links and recounts (the
// tagging task here, the tag-file import elsewhere), so their recounts never interleave.
// Poisoned when a holder ended by an exception; holders then refuse with "Tag persistence
// lock was poisoned".
PoisonableMutex& tag_persistence_lock();
inline constexpr std::string_view kTagPersistenceLockPoisoned = "Tag persistence lock was poisoned";

// Creates the missing tags, replaces the image's automatic links by the predictions (a manual
// link to the same tag stays), and recounts the tags whose links changed. NotFound "Image
// {i} was not found in directory {d}" (also for a folder the library does not watch, and for
// a main-database picture of which the folder holds no file row) before anything is written.
// A failed link replacement removes the tags this run created that nothing links; a failed
// recount is logged and the run still succeeds.
AppResult<void> persist_tag_predictions(db::Library& library, std::int64_t directory_id,
                                        std::int64_t image_id,
                                        const std::vector<TagPrediction>& predictions);

// Sets `post_count` of each tag to its links (manual and automatic), each counted once: those
// of every folder keeping its own database that can be read, plus those of the main-database
// pictures held by folders kept there. A main-database copy of a folder that still keeps its
// own database (a migration not yet cleaned up) is not counted again. Unreadable folder
// databases are logged and skipped.
AppResult<void> refresh_tag_post_counts(db::Library& library,
                                        const std::set<std::int64_t>& tag_ids);

}  // namespace varnica::services::task_queue
