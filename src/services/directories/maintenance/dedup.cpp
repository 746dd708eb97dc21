/*
 * Removes watched directories that share a path, in two passes. The first groups the directories
 * of the given libraries by exact path text and clears a path from each library but the first that
 * lists it. The second goes through each library alone and keeps the smallest id of a path. A
 * failed removal is logged and passed over in the first pass, but ends the run in the second.
 */
#include "services/directories/maintenance/dedup.hpp"

#include "core/log.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/directories/removal.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

namespace varnica::services::directories::maintenance {

namespace {

// The index is the library's position in the list given to dedup_directories, so a smaller one
// means a higher claim to the path.
struct Occurrence {
  std::size_t library_index;
  std::int64_t directory_id;
};

}  // namespace

AppResult<std::vector<std::pair<std::string, std::int64_t>>> list_directory_paths(
    db::Library& library) {
  auto main = VARNICA_TRY(main_connection(library));
  auto st = VARNICA_TRY(main->prepare("SELECT path, id FROM watch_directories"));
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  while (VARNICA_TRY(st.step())) {
    if (st.is_null(0) || st.is_null(1)) continue;
    pairs.emplace_back(st.get_text(0), st.get_int64(1));
  }
  return pairs;
}

bool remove_duplicate_directory(db::Library& library, std::int64_t directory_id) {
  const auto removed = remove_folder(library, directory_id, /*clean_traces=*/false);
  if (!removed) {
    log_warn(kLogTarget, fmt::format("[Dedup] Failed to remove directory {} from lib {}: {}",
                                     directory_id, library.uuid, removed.error().message()));
    return false;
  }
  // The row is gone at this point, but the caller gets false and leaves the directory out of its
  // count.
  if (removed->database_left) {
    log_warn(kLogTarget, fmt::format("[Dedup] Failed to delete the database of directory {} of "
                                     "lib {}: {}",
                                     directory_id, library.uuid, removed->database_left->message));
    return false;
  }
  return true;
}

AppResult<std::int64_t> remove_in_library_duplicates(db::Library& library) {
  // The ids are collected first, so that the statement and the pooled connection are released
  // before remove_folder starts changing the library.
  std::vector<std::int64_t> doomed;
  {
    auto main = VARNICA_TRY(main_connection(library));
    auto st = VARNICA_TRY(
        main->prepare("SELECT id, path FROM watch_directories\n"
                      "WHERE path IN (\n"
                      "  SELECT path FROM watch_directories GROUP BY path HAVING COUNT(*) > 1\n"
                      ")\n"
                      "ORDER BY path, id"));
    std::set<std::string> seen;
    while (VARNICA_TRY(st.step())) {
      if (st.is_null(0) || st.is_null(1)) continue;
      // Rows come ordered by path, then id, so the first insert of a path is its smallest id. With
      // ids 3, 7 and 9 on one path, 3 stays while 7 and 9 are doomed.
      if (!seen.insert(st.get_text(1)).second) doomed.push_back(st.get_int64(0));
    }
  }
  for (const std::int64_t id : doomed) {
    VARNICA_TRY(remove_folder(library, id, /*clean_traces=*/false));
  }
  return static_cast<std::int64_t>(doomed.size());
}

AppResult<nlohmann::json> dedup_directories(
    const std::vector<std::shared_ptr<db::Library>>& libraries,
    const std::function<void()>& refresh_watches) {
  std::unordered_map<std::string, std::vector<Occurrence>> by_path;
  for (std::size_t index = 0; index < libraries.size(); ++index) {
    // The libraries are all listed before the first removal, so an error here ends the run with
    // nothing changed.
    for (auto& [path, id] : VARNICA_TRY(list_directory_paths(*libraries[index]))) {
      by_path[path].push_back({index, id});
    }
  }

  std::int64_t removed = 0;
  for (const auto& [path, occurrences] : by_path) {
    if (occurrences.size() < 2) continue;
    std::size_t kept = occurrences.front().library_index;
    for (const auto& o : occurrences) kept = std::min(kept, o.library_index);
    for (const auto& o : occurrences) {
      // Repeats inside the keeping library are left to the second pass. If library 0 has ids 4 and
      // 8 and library 1 has id 2, then id 2 goes here and id 8 later.
      if (o.library_index == kept) continue;
      db::Library& library = *libraries[o.library_index];
      if (!remove_duplicate_directory(library, o.directory_id)) continue;
      ++removed;
      log_info(kLogTarget,
               fmt::format("[Dedup] Removed cross-library duplicate: {} (id {} from lib {})", path,
                           o.directory_id, library.uuid));
    }
  }
  for (const auto& library : libraries)
    removed += VARNICA_TRY(remove_in_library_duplicates(*library));

  // The callback may be empty, and calling an empty std::function throws.
  if (removed > 0 && refresh_watches) refresh_watches();
  return nlohmann::json{{"message", fmt::format("Removed {} duplicate directories", removed)},
                        {"removed", removed}};
}

}  // namespace varnica::services::directories::maintenance
