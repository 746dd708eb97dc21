/*
 * Saves, reads, deletes and lists playback positions, all kept in the primary library's
 * `watch_history` table although the images may belong to any library. An image id alone can be
 * ambiguous, so a request is first resolved to one library and directory by probing folder stores.
 * Rows without a library are legacy: they are used or removed only after `legacy_history_matches`
 * has tied them to that same location. Saving replaces them with a full row, reading prefers the
 * full row, and deleting removes both kinds. `continue_watching` runs the other way, from stored
 * rows to locations, and drops rows that no longer resolve or that the viewer may not see.
 */
#include "services/watch_history.hpp"

#include "services/folder_store/folder_store.hpp"
#include "services/images/lookup.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <vector>

namespace varnica::services::watch_history {
namespace {

using nlohmann::json;

constexpr double kCompletedShare = 0.9;
constexpr std::int64_t kDefaultContinueLimit = 20;
constexpr std::int64_t kMaxContinueLimit = 100;

// A duration of zero or less gives 0.0 instead of a division. The result is not capped: position
// 120 of 100 gives 1.2.
double progress_of(double position, double duration) { return duration > 0 ? position / duration : 0.0; }

std::string not_found_text(std::int64_t image_id) { return fmt::format("Image {} was not found", image_id); }

// Whether the folder's store holds a picture with the id, in whichever database keeps the
// folder's pictures. Any failure counts as no.
bool store_holds(AppResult<folder_store::FolderStore> store, std::int64_t image_id) {
  if (!store) return false;
  const auto held = store->holds_image(image_id);
  return held && *held;
}


// Whether `viewer` may see directory `directory_id` of `library`; a failure counts as no.
bool may_see(db::Library& library, const Viewer& viewer, std::int64_t directory_id) {
  auto conn = library.pool->get();
  if (!conn) return false;
  auto visible = viewer.visible_directories(conn->get());
  // The outer level is the call's result, the inner one an optional set of ids; an unset inner set
  // means no restriction.
  return visible && (!*visible || (*visible)->contains(directory_id));
}

// Kept as two flags because rows with a directory and rows without one are proven separately, and
// the SQL of the callers switches each kind on by its own parameter.
struct LegacyMatches {
  bool with_directory = false;
  bool without_directory = false;
};

// Which legacy rows (no library) of the image demonstrably belong to `target`: a row's own
// directory, or none, must lead to exactly the target.
LegacyMatches legacy_history_matches(const db::LibraryRegistry& libraries, std::int64_t image_id,
                                     const Location& target) {
  LegacyMatches m;
  std::vector<std::optional<std::int64_t>> directories;
  {
    // Connection and statement end with this block, so neither is held while the lookups below
    // open connections of their own.
    auto conn = libraries.primary()->pool->get();
    // Failing here leaves both flags false, and the callers then leave legacy rows alone.
    if (!conn) return m;
    auto st = (*conn)->prepare("SELECT directory_id FROM watch_history WHERE library_id IS NULL AND image_id = ?1");
    if (!st) return m;
    st->bind(1, image_id);
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      // A null directory is kept as an empty optional, since such a row has to be resolved by
      // image id alone. Values that are neither null nor integer are passed over.
      if (st->is_null(0)) {
        directories.emplace_back();
      } else if (st->column_type(0) == SQLITE_INTEGER) {
        directories.emplace_back(st->get_int64(0));
      }
    }
  }
  for (const auto& directory : directories) {
    // No library is named, so every library is searched and the row counts only if a single holder
    // turns up. If directory 3 holds image 7 in two libraries, a legacy row for directory 3 proves
    // nothing and its flag stays false.
    auto found = find_image_location(libraries, {std::nullopt, directory}, image_id);
    if (!found || found->library_uuid != target.library_uuid || found->directory_id != target.directory_id) continue;
    (directory ? m.with_directory : m.without_directory) = true;
  }
  return m;
}

json locator_json(std::int64_t image_id, const Location& at) {
  return {{"image_id", image_id}, {"library_id", at.library_uuid}, {"directory_id", at.directory_id}};
}

}  // namespace

std::shared_ptr<db::Library> resolve_library_id(const db::LibraryRegistry& libraries, std::string_view id) {
  return libraries.get_library(id);
}

namespace {

// `visible_match` is overwritten by each further visible holder, so it identifies the image only
// when `visible` is 1.
struct LocationSearch {
  std::optional<Location> visible_match;  // the last holder the viewer may see
  int visible = 0;                        // holders the viewer may see
  int held = 0;                           // holders, seen or not
};

// Counts the holders of an image within the part of the libraries that the locator leaves open. A
// null `viewer` sees everything; an unknown library id gives zero counts, the same as an image
// nobody holds.
LocationSearch search_image_location(const db::LibraryRegistry& libraries, const Locator& locator,
                                     std::int64_t image_id, const Viewer* viewer) {
  LocationSearch search;
  std::vector<std::shared_ptr<db::Library>> candidates;
  if (locator.library_id) {
    auto library = resolve_library_id(libraries, *locator.library_id);
    if (!library) return search;
    candidates.push_back(std::move(library));
  } else {
    candidates = libraries.all_libraries();
  }
  for (const auto& library : candidates) {
    // Three states: outer unset hides all directories, outer set with an unset inner value shows
    // all, and an inner set shows just its ids.
    std::optional<access::VisibleDirectories> visible;  // none: this library hides everything
    if (!viewer) {
      visible.emplace();
    } else if (auto conn = library->pool->get()) {
      // A failed connection or visibility read leaves `visible` unset: holders in this library
      // still raise `held` but never `visible`.
      if (auto v = viewer->visible_directories(conn->get())) visible = std::move(*v);
    }
    auto probe = [&](std::int64_t directory_id, AppResult<folder_store::FolderStore> store) {
      if (!store_holds(std::move(store), image_id)) return;
      // Counted before the visibility test, so that hidden holders enter the ambiguity check too.
      ++search.held;
      if (!visible || (*visible && !(*visible)->contains(directory_id))) return;
      ++search.visible;
      search.visible_match = Location{library->uuid, directory_id};
    };
    if (locator.directory_id) {
      // Directory ids are tried per library: with a directory but no library in the locator,
      // directory 3 of each library is probed, and more than one may hold the image.
      probe(*locator.directory_id, folder_store::FolderStore::open(*library, *locator.directory_id));
      continue;
    }
    // Every folder is probed: a second holder makes the id ambiguous, seen or not.
    auto folders = folder_store::list_folders(*library);
    // A library whose folders cannot be listed adds no holders, and the search goes on with the
    // next one.
    if (!folders) continue;
    for (const auto& folder : *folders) {
      probe(folder.id, folder_store::FolderStore::open_as(*library, folder.id, folder.storage));
    }
  }
  return search;
}

// The one location of a request's image: nothing when no visible database holds it;
// BadRequest "Image id {id} names images in several directories" when several hold it.
AppResult<std::optional<Location>> locate_request_image(const db::LibraryRegistry& libraries,
                                                        const Locator& locator,
                                                        std::int64_t image_id,
                                                        const Viewer& viewer) {
  // Ambiguity is tested first, so from there on `visible` is 0 or 1. One hidden holder (held 1,
  // visible 0) gives nothing; one seen and one hidden (held 2, visible 1) give the error.
  const LocationSearch search = search_image_location(libraries, locator, image_id, &viewer);
  if (search.held > 1) return images::several_directories_error(image_id);
  if (search.visible != 1) return std::optional<Location>();
  return search.visible_match;
}

}  // namespace

// The same search for callers that need no reason: no holder, a hidden holder and several holders
// all come back as nothing.
std::optional<Location> find_image_location(const db::LibraryRegistry& libraries,
                                            const Locator& locator, std::int64_t image_id,
                                            const Viewer* viewer) {
  const LocationSearch search = search_image_location(libraries, locator, image_id, viewer);
  if (search.held != 1 || search.visible != 1) return std::nullopt;
  return search.visible_match;
}

AppResult<json> save_watch_position(const db::LibraryRegistry& libraries, const Viewer& viewer, std::int64_t image_id,
                                    const Locator& query, const SavePosition& body) {
  // Both values must be zero or less to skip; position 0 with duration 100 is still saved. This
  // returns before any lookup, so the image's existence is not checked for a skipped save.
  if (body.playback_position <= 0 && body.duration <= 0) {
    return json{{"completed", false}, {"duration", 0.0},          {"image_id", image_id},
                {"playback_position", 0.0}, {"progress", 0.0}, {"skipped", true}};
  }
  // Query and body may each carry a locator. One alone is enough, but where both name the same
  // part they must agree.
  if (query.directory_id && body.directory_id && *query.directory_id != *body.directory_id)
    return AppError::bad_request("Watch history directory locator does not match request body");
  if (query.library_id && body.library_id && *query.library_id != *body.library_id)
    return AppError::bad_request("Watch history library locator does not match request body");
  // The two parts are merged independently, so a library from the query can combine with a
  // directory from the body.
  const Locator effective{query.library_id ? query.library_id : body.library_id,
                          query.directory_id ? query.directory_id : body.directory_id};
  const auto at = VARNICA_TRY(locate_request_image(libraries, effective, image_id, viewer));
  if (!at) return AppError::not_found(fmt::format("Image {} was not found at the requested watch-history locator", image_id));
  const LegacyMatches legacy = legacy_history_matches(libraries, image_id, *at);

  // With duration 100, position 90 is completed and 89 is not; an unknown duration never
  // completes.
  const bool completed = body.duration > 0 && body.playback_position / body.duration >= kCompletedShare;
  auto conn = VARNICA_TRY(libraries.primary()->pool->get());
  // Legacy rows have a null `library_id`, so the upsert below cannot conflict with them and would
  // leave them beside the new row. With both flags false this deletes nothing.
  VARNICA_TRY(conn->execute(
      "DELETE FROM watch_history WHERE library_id IS NULL AND image_id = ?1 AND "
      "((?2 AND directory_id = ?4) OR (?3 AND directory_id IS NULL))",
      image_id, legacy.with_directory, legacy.without_directory, at->directory_id));
  // Keeps one row per library, directory and image; the conflict clause needs a unique index over
  // exactly these three columns.
  VARNICA_TRY(conn->execute(
      "INSERT INTO watch_history (library_id, directory_id, image_id, playback_position, duration, completed, "
      "last_watched) VALUES (?1, ?2, ?3, ?4, ?5, ?6, CURRENT_TIMESTAMP) "
      "ON CONFLICT(library_id, directory_id, image_id) DO UPDATE SET playback_position = excluded.playback_position, "
      "duration = excluded.duration, completed = excluded.completed, last_watched = CURRENT_TIMESTAMP",
      at->library_uuid, at->directory_id, image_id, body.playback_position, body.duration, completed));
  json out = locator_json(image_id, *at);
  out["completed"] = completed;
  out["duration"] = body.duration;
  out["playback_position"] = body.playback_position;
  out["progress"] = progress_of(body.playback_position, body.duration);
  return out;
}

AppResult<json> get_watch_position(const db::LibraryRegistry& libraries, const Viewer& viewer, std::int64_t image_id,
                                   const Locator& query) {
  const auto at = VARNICA_TRY(locate_request_image(libraries, query, image_id, viewer));
  if (!at) return AppError::not_found(not_found_text(image_id));
  const LegacyMatches legacy = legacy_history_matches(libraries, image_id, *at);
  auto conn = VARNICA_TRY(libraries.primary()->pool->get());
  // The database's own text, without a prefix, for a failing read.
  const auto raw = [](const Error& e) { return AppError::internal(e.message); };
  // `library_id IS NULL` is 0 for a full row and 1 for a legacy one, so ascending order with LIMIT
  // 1 returns the full row whenever there is one.
  auto st = conn->prepare(
      "SELECT image_id, playback_position, duration, completed, last_watched FROM watch_history "
      "WHERE image_id = ?3 AND ((library_id = ?1 AND directory_id = ?2) OR "
      "(?4 AND library_id IS NULL AND directory_id = ?2) OR (?5 AND library_id IS NULL AND directory_id IS NULL)) "
      "ORDER BY library_id IS NULL ASC LIMIT 1");
  if (!st) return raw(st.error());
  st->bind_all(at->library_uuid, at->directory_id, image_id, legacy.with_directory, legacy.without_directory);
  auto row = st->step();
  if (!row) return raw(row.error());
  json out = locator_json(image_id, *at);
  // An image never played is an ordinary answer with zeros, not an error; NotFound is kept for
  // images that cannot be located.
  if (!*row) {
    out.update({{"playback_position", 0.0}, {"duration", 0.0}, {"progress", 0.0}, {"completed", false}, {"last_watched", nullptr}});
    return out;
  }
  const double position = st->get_double(1), duration = st->get_double(2);
  out["image_id"] = st->get_int64(0);
  out["playback_position"] = position;
  out["duration"] = duration;
  out["completed"] = st->get_int64(3) != 0;
  out["last_watched"] = st->is_null(4) ? json(nullptr) : json(st->get_text(4));
  out["progress"] = progress_of(position, duration);
  return out;
}

AppResult<json> delete_watch_position(const db::LibraryRegistry& libraries, const Viewer& viewer, std::int64_t image_id,
                                      const Locator& query) {
  std::optional<Location> target;
  // Only a complete locator can skip the store search, which is what lets history outlive its
  // image and still be deleted. A partial one has to find the image first.
  if (query.library_id && query.directory_id) {
    auto library = resolve_library_id(libraries, *query.library_id);
    if (!library) return AppError::not_found(fmt::format("Library {} was not found", *query.library_id));
    // The image itself need not exist any more, but its directory must be one the viewer sees.
    if (!may_see(*library, viewer, *query.directory_id)) return AppError::not_found(not_found_text(image_id));
    target = Location{library->uuid, *query.directory_id};
  } else {
    target = VARNICA_TRY(locate_request_image(libraries, query, image_id, viewer));
    if (!target) return AppError::not_found(not_found_text(image_id));
  }
  const LegacyMatches legacy = legacy_history_matches(libraries, image_id, *target);
  auto conn = VARNICA_TRY(libraries.primary()->pool->get());
  // The count covers the full row and the proven legacy rows together; zero means there was no
  // history, reported as NotFound below.
  const int removed = VARNICA_TRY(conn->execute(
      "DELETE FROM watch_history WHERE image_id = ?3 AND ((library_id = ?1 AND directory_id = ?2) OR "
      "(?4 AND library_id IS NULL AND directory_id = ?2) OR (?5 AND library_id IS NULL AND directory_id IS NULL))",
      target->library_uuid, target->directory_id, image_id, legacy.with_directory, legacy.without_directory));
  if (removed == 0) return AppError::not_found(fmt::format("No watch history for image {}", image_id));
  json out = locator_json(image_id, *target);
  out["success"] = true;
  return out;
}

// Empties the table for all libraries, legacy rows included; an already empty table is a success
// with 0 deleted.
AppResult<json> clear_watch_history(const db::LibraryRegistry& libraries) {
  auto conn = VARNICA_TRY(libraries.primary()->pool->get());
  const int removed = VARNICA_TRY(conn->execute("DELETE FROM watch_history"));
  return json{{"deleted", removed}, {"success", true}};
}

AppResult<json> continue_watching(const db::LibraryRegistry& libraries, const Viewer& viewer,
                                  std::optional<std::int64_t> limit) {
  // No limit gives 20, 0 gives 1 and 500 gives 100. Clamping comes before the cast, as a negative
  // number would turn into a huge unsigned one.
  const auto n = static_cast<std::size_t>(
      std::clamp<std::int64_t>(limit.value_or(kDefaultContinueLimit), 1, kMaxContinueLimit));
  struct Row {
    std::int64_t image_id;
    double position, duration;
    bool completed;
    std::optional<std::string> last_watched, library_id;
    std::optional<std::int64_t> directory_id;
  };
  std::vector<Row> rows;
  {
    // All unfinished rows are read before any is resolved, which frees this connection for the
    // loop below. The query has no LIMIT because rows may still be dropped there, and `n` counts
    // the items kept.
    auto conn = VARNICA_TRY(libraries.primary()->pool->get());
    auto st = VARNICA_TRY(conn->prepare(
        "SELECT image_id, playback_position, duration, completed, last_watched, directory_id, library_id "
        "FROM watch_history WHERE completed = 0 AND playback_position > 0 ORDER BY last_watched DESC"));
    while (true) {
      auto more = st.step();
      // A failing step ends the reading like the last row does; the rows read so far are still
      // used.
      if (!more || !*more) break;
      if (st.column_type(0) != SQLITE_INTEGER) continue;
      // `Row` declares the library before the directory, hence column 6 ahead of column 5.
      rows.push_back({st.get_int64(0), st.get_double(1), st.get_double(2), st.get_int64(3) != 0, st.get_opt_text(4),
                      st.get_opt_text(6), st.get_opt_int64(5)});
    }
  }
  json items = json::array();
  for (const Row& row : rows) {
    if (items.size() >= n) break;
    // Resolved without a viewer, so visibility is checked separately below. Legacy rows pass
    // through here too, with whichever locator parts they have.
    const auto at = find_image_location(libraries, {row.library_id, row.directory_id}, row.image_id);
    if (!at) continue;
    auto library = resolve_library_id(libraries, at->library_uuid);
    if (!library) continue;
    // Unlike in `search_image_location`, a failed connection or visibility read here fails the
    // whole call instead of hiding the library.
    auto conn = VARNICA_TRY(library->pool->get());
    const auto visible = VARNICA_TRY(viewer.visible_directories(*conn));
    if (visible && !visible->contains(at->directory_id)) continue;
    json item = locator_json(row.image_id, *at);
    item.update({{"completed", row.completed},
                 {"duration", row.duration},
                 {"playback_position", row.position},
                 {"last_watched", row.last_watched ? json(*row.last_watched) : json(nullptr)},
                 {"progress", progress_of(row.position, row.duration)}});
    items.push_back(std::move(item));
  }
  // Taken before `items` is moved from. It is the number of items returned, not of all unfinished
  // rows.
  const auto total = items.size();
  return json{{"items", std::move(items)}, {"total", total}};
}

}  // namespace varnica::services::watch_history
