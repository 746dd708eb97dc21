#include "services/task_queue/tag_persistence.hpp"

#include "core/log.hpp"
#include "core/poisonable_mutex.hpp"
#include "services/folder_store/tag_rows.hpp"
#include "services/task_queue/control.hpp"

#include <fmt/format.h>

namespace varnica::services::task_queue {
namespace {

PoisonableMutex tag_count_refresh_lock;

// Replaces the image's automatic links in one transaction; adds the tags that lose a link
// to `affected`. A failure rolls back, leaving the previous links.
AppResult<void> replace_automatic_tags(db::Connection& conn, std::int64_t image_id,
                                       const std::vector<std::pair<std::int64_t, double>>& pairs,
                                       std::set<std::int64_t>& affected) {
  auto run = [&]() -> AppResult<void> {
    VARNICA_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
    {
      auto st = VARNICA_TRY(
          conn.prepare("SELECT tag_id FROM image_tags WHERE image_id = ?1 AND is_manual = 0"));
      st.bind(1, image_id);
      while (VARNICA_TRY(st.step())) affected.insert(st.get_int64(0));
    }
    VARNICA_TRY(
        conn.execute("DELETE FROM image_tags WHERE image_id = ?1 AND is_manual = 0", image_id));
    for (const auto& [tag_id, confidence] : pairs) {
      VARNICA_TRY(
          conn.execute("INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) "
                       "VALUES (?1, ?2, ?3, 0)",
                       image_id, tag_id, confidence));
    }
    VARNICA_TRY_VOID(conn.exec("COMMIT"));
    return {};
  };
  auto done = run();
  if (!done && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return done;
}

// The links of the tags `filter` names over every folder of the library, each link once.
AppResult<folder_store::TagCounts> library_tag_links(db::Library& library,
                                                     const folder_store::TagCountFilter& filter,
                                                     const folder_store::SkippedFolder& skipped) {
  const auto folders = VARNICA_TRY(folder_store::list_folders(library));
  auto main = VARNICA_TRY(library.pool->get());
  folder_store::TagCounts counts;
  VARNICA_TRY_VOID(folder_store::count_tag_links(library, *main, folders, filter, counts, skipped));
  return counts;
}

// Deletes each created tag that no folder links, unless it gained a count or a link in the
// main database meanwhile.
AppResult<void> remove_orphaned_new_tags(db::Library& library,
                                         const std::vector<std::int64_t>& created) {
  if (created.empty()) return {};
  const auto counts = VARNICA_TRY(library_tag_links(library, {created, {}}, {}));
  auto conn = VARNICA_TRY(library.pool->get());
  for (const std::int64_t tag_id : created) {
    if (counts.contains(tag_id)) continue;
    VARNICA_TRY(
        conn->execute("DELETE FROM tags WHERE id = ?1 AND post_count = 0 AND NOT EXISTS "
                      "(SELECT 1 FROM image_tags WHERE tag_id = ?1)",
                      tag_id));
  }
  return {};
}

// Creates the missing tags in one transaction of the main database: the (id, confidence)
// pairs in prediction order and the ids this run created.
AppResult<void> insert_tags(db::Connection& conn, const std::vector<TagPrediction>& predictions,
                            std::vector<std::pair<std::int64_t, double>>& pairs,
                            std::vector<std::int64_t>& created) {
  VARNICA_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
  for (const auto& p : predictions) {
    const int inserted = VARNICA_TRY(conn.execute(
        "INSERT OR IGNORE INTO tags (name, category) VALUES (?1, ?2)", p.name, p.category));
    const auto id =
        VARNICA_TRY(conn.query_value<std::int64_t>("SELECT id FROM tags WHERE name = ?1", p.name));
    if (!id) return AppError(db::no_rows_error());
    if (inserted == 1) created.push_back(*id);
    pairs.emplace_back(*id, p.confidence);
  }
  VARNICA_TRY_VOID(conn.exec("COMMIT"));
  return {};
}

}  // namespace

PoisonableMutex& tag_persistence_lock() {
  static PoisonableMutex lock;
  return lock;
}

AppResult<void> persist_tag_predictions(db::Library& library, std::int64_t directory_id,
                                        std::int64_t image_id,
                                        const std::vector<TagPrediction>& predictions) {
  PoisonGuard guard(tag_persistence_lock());
  if (guard.poisoned()) return AppError::internal(std::string(kTagPersistenceLockPoisoned));
  const auto missing = [&] {
    return AppError::not_found(
        fmt::format("Image {} was not found in directory {}", image_id, directory_id));
  };
  // The directory comes from a task payload: a folder the library does not watch, or one that
  // does not hold the picture, has no such image.
  std::vector<std::pair<std::int64_t, double>> pairs;
  std::vector<std::int64_t> created;
  std::set<std::int64_t> affected;
  AppResult<void> replaced;
  {
    auto store = VARNICA_TRY(folder_store::open_folder(library, directory_id, missing()));
    if (!VARNICA_TRY(store.holds_image(image_id))) return missing();
    // The main database is the store's own connection for a folder kept there. A failure
    // leaves the transaction open; the pool rolls it back when the handle returns.
    db::Connection& main = *VARNICA_TRY(store.main());
    VARNICA_TRY_VOID(insert_tags(main, predictions, pairs, created));
    for (const auto& pair : pairs) affected.insert(pair.first);
    replaced = replace_automatic_tags(store.conn(), image_id, pairs, affected);
  }
  if (!replaced) {
    if (auto cleaned = remove_orphaned_new_tags(library, created); !cleaned) {
      log_error(kLogTarget, "[TaskQueue] Failed to clean up tags after prediction rollback: " +
                                cleaned.error().text());
    }
    return replaced.error();
  }
  if (auto refreshed = refresh_tag_post_counts(library, affected); !refreshed) {
    log_error(
        kLogTarget,
        fmt::format("[TaskQueue] Failed to refresh tag post counts after tagging directory #{} "
                    "image #{}: {}",
                    directory_id, image_id, refreshed.error().text()));
  }
  return {};
}

AppResult<void> refresh_tag_post_counts(db::Library& library,
                                        const std::set<std::int64_t>& tag_ids) {
  if (tag_ids.empty()) return {};
  PoisonGuard guard(tag_count_refresh_lock);
  if (guard.poisoned()) return AppError::internal("Tag count refresh lock was poisoned");
  const folder_store::TagCountFilter filter{{tag_ids.begin(), tag_ids.end()}, {}};
  const auto skipped = [](std::int64_t id) {
    log_warn(
        kLogTarget,
        fmt::format("[TaskQueue] Skipping unreadable directory #{} during tag count refresh", id));
  };
  const auto counts = VARNICA_TRY(library_tag_links(library, filter, skipped));
  auto conn = VARNICA_TRY(library.pool->get());
  VARNICA_TRY_VOID(conn->exec("BEGIN IMMEDIATE"));
  for (const std::int64_t id : tag_ids) {
    const auto it = counts.find(id);
    VARNICA_TRY(conn->execute("UPDATE tags SET post_count = ?1 WHERE id = ?2",
                              it == counts.end() ? 0 : it->second, id));
  }
  VARNICA_TRY_VOID(conn->exec("COMMIT"));
  return {};
}

}  // namespace varnica::services::task_queue
