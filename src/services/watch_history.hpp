// Watch history: the playback position of each video, kept in the primary library's main
// database for the images of every library, and the continue-watching list. An image is
// named by its id and an optional library and directory, and found by probing the existing
// directory databases; no database is ever created by a lookup. Blocking functions: run
// them on the blocking pool. Each takes pooled connections one at a time.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/viewer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace varnica::services::watch_history {

// The library and directory parts of an image locator; absent parts widen the search.
struct Locator {
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
};

// Where exactly one image with an id was found.
struct Location {
  std::string library_uuid;
  std::int64_t directory_id = 0;
};

// "primary" or the primary library's uuid: the primary library; else the mounted library
// with that uuid; else null.
std::shared_ptr<db::Library> resolve_library_id(const db::LibraryRegistry& libraries, std::string_view id);

// The one (library, directory) whose database holds `image_id`, among the candidates the
// locator names (all open libraries, all their directory databases when absent); none when
// no database or more than one holds it. With a viewer, only the directories it may see
// are candidates.
std::optional<Location> find_image_location(const db::LibraryRegistry& libraries, const Locator& locator,
                                            std::int64_t image_id, const Viewer* viewer = nullptr);

struct SavePosition {
  double playback_position = 0.0;
  double duration = 0.0;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
};

// The three routes of one image refuse a locator that several directory databases answer
// with BadRequest "Image id {id} names images in several directories", whether or not the
// viewer may see them all.
// POST: stores the position (completed from 90 % on) or answers "skipped" for 0 and 0.
AppResult<nlohmann::json> save_watch_position(const db::LibraryRegistry& libraries, const Viewer& viewer,
                                              std::int64_t image_id, const Locator& query,
                                              const SavePosition& body);
// GET: the stored position, zeros when none.
AppResult<nlohmann::json> get_watch_position(const db::LibraryRegistry& libraries, const Viewer& viewer,
                                             std::int64_t image_id, const Locator& query);
// DELETE one: removes the image's rows; NotFound when none.
AppResult<nlohmann::json> delete_watch_position(const db::LibraryRegistry& libraries, const Viewer& viewer,
                                                std::int64_t image_id, const Locator& query);
// DELETE all: {"deleted", "success"}.
AppResult<nlohmann::json> clear_watch_history(const db::LibraryRegistry& libraries);

// The started and unfinished videos the viewer may see, most recently watched first, at
// most `limit` (clamped to 1..100, default 20): {"items", "total"}.
AppResult<nlohmann::json> continue_watching(const db::LibraryRegistry& libraries, const Viewer& viewer,
                                            std::optional<std::int64_t> limit);

}  // namespace varnica::services::watch_history
