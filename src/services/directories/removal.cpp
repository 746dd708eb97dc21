#include "services/directories/removal.hpp"

#include "core/log.hpp"
#include "services/directories/record.hpp"
#include "services/importer/thumbnail_store.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace varnica::services::directories {
namespace {

struct Gathered {
  std::int64_t directory_id;
  std::string file_hash;
};

// What one directory leaves at library level, gathered before its database goes: its image
// count, and unless `keep_images` its thumbnails' hashes and its share of the tag counts
// (lowered on `main_db` at once). False when its database could not be opened.
bool clean_library_traces(db::Connection& main_db, db::Library& library, std::int64_t id,
                          bool keep_images, std::int64_t& image_count,
                          std::vector<Gathered>& hashes) {
  auto pool = library.directory_dbs.get_directory_pool(id);
  if (!pool) return false;
  auto conn = (*pool)->get();
  if (!conn) return false;
  if (auto n = conn->get().query_value<std::int64_t>("SELECT COUNT(*) FROM images")) {
    image_count += n->value_or(0);
  }
  if (keep_images) return true;
  if (auto st = conn->get().prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL")) {
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      hashes.push_back({id, st->get_text(0)});
    }
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> tag_counts;
  if (auto st =
          conn->get().prepare("SELECT tag_id, COUNT(image_id) FROM image_tags GROUP BY tag_id")) {
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      tag_counts.emplace_back(st->get_int64(0), st->get_int64(1));
    }
  }
  for (const auto& [tag_id, count] : tag_counts) {
    (void)main_db.execute("UPDATE tags SET post_count = MAX(0, post_count - ?1) WHERE id = ?2",
                          count, tag_id);
  }
  return true;
}

void unwatch_all(const DirectoryServices& services, const db::Library& library,
                 const std::vector<std::int64_t>& ids) {
  if (auto watcher = services.current_watcher()) {
    for (const std::int64_t id : ids) watcher->unwatch(library, id);
  }
}

}  // namespace

AppResult<DirectoriesRemoved> remove_directories(const std::vector<std::int64_t>& ids,
                                                 db::Library& library, bool keep_images,
                                                 const DirectoryServices& services) {
  unwatch_all(services, library, ids);
  if (ids.empty()) return DirectoriesRemoved{};
  auto main_db = VARNICA_TRY(library.pool->get());
  std::int64_t image_count = 0;
  bool images_removed = false;
  std::vector<Gathered> hashes;
  for (const std::int64_t id : ids) {
    // The tag counts and the row change together, and the row goes before the database: a
    // failed delete leaves the directory whole, with its database and its counts.
    VARNICA_TRY_VOID(main_db->exec("BEGIN IMMEDIATE"));
    const std::size_t hashes_before = hashes.size();
    const std::int64_t images_before = image_count;
    const bool traced =
        clean_library_traces(*main_db, library, id, keep_images, image_count, hashes);
    auto row = main_db->execute("DELETE FROM watch_directories WHERE id = ?1", id);
    auto committed = row ? main_db->exec("COMMIT") : Result<void>(row.error());
    if (!committed) {
      (void)main_db->exec("ROLLBACK");
      hashes.resize(hashes_before);
      image_count = images_before;
      return AppError(committed.error());
    }
    if (traced && !keep_images) images_removed = true;
    (void)library.directory_dbs.delete_directory_db(id);
  }
  // Thumbnails are shared by equal content across the library's directories, so one is
  // deleted only when no remaining image has its hash.
  std::unordered_set<std::string> done;
  for (const auto& g : hashes) {
    if (done.insert(g.file_hash).second) {
      services::importer::delete_thumbnail_if_unused(library, g.file_hash, g.directory_id);
    }
  }
  return DirectoriesRemoved{static_cast<std::int64_t>(ids.size()), image_count, images_removed};
}

AppResult<ParentRowsRemoved> remove_parent_rows(db::Library& library, const std::string& path,
                                                bool remove_children,
                                                const DirectoryServices& services) {
  auto conn = VARNICA_TRY(library.pool->get());
  if (!remove_children) {
    const int cleared = VARNICA_TRY(conn->execute(
        "UPDATE watch_directories SET parent_path = NULL WHERE parent_path = ?1", path));
    return ParentRowsRemoved{cleared, 0};
  }
  std::vector<std::int64_t> ids;
  {
    auto st = VARNICA_TRY(conn->prepare("SELECT id FROM watch_directories WHERE parent_path = ?1"));
    st.bind(1, path);
    for (;;) {
      auto more = st.step();
      if (!more || !*more) break;
      if (!st.is_null(0)) ids.push_back(st.get_int64(0));
    }
  }
  unwatch_all(services, library, ids);
  // The rows go before the databases: a failed delete leaves every child whole.
  const int removed =
      VARNICA_TRY(conn->execute("DELETE FROM watch_directories WHERE parent_path = ?1", path));
  for (const std::int64_t id : ids) {
    if (auto deleted = library.directory_dbs.delete_directory_db(id); !deleted) {
      log_warn(kLogTarget, fmt::format("[ParentDir] Failed to delete DB for dir {}: {}", id,
                                       deleted.error().message));
    }
  }
  return ParentRowsRemoved{0, removed};
}

}  // namespace varnica::services::directories
