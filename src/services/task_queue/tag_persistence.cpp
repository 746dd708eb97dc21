#include "services/task_queue/tag_persistence.hpp"

#include "core/log.hpp"
#include "core/poisonable_mutex.hpp"
#include "services/images/lookup.hpp"
#include "services/task_queue/control.hpp"

#include <fmt/format.h>

#include <map>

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

// Deletes each created tag that no directory links, unless it gained a count or a link in
// the main database meanwhile.
AppResult<void> remove_orphaned_new_tags(db::Library& library,
                                         const std::vector<std::int64_t>& created) {
  for (const std::int64_t tag_id : created) {
    bool in_use = false;
    for (const std::int64_t directory_id :
         db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
      auto pool = library.directory_dbs.get_existing_directory_pool(directory_id);
      if (!pool || !*pool) continue;
      auto conn = (*pool)->get();
      if (!conn) continue;
      const auto count = VARNICA_TRY((*conn)->query_value<std::int64_t>(
          "SELECT COUNT(*) FROM image_tags WHERE tag_id = ?1", tag_id));
      if (count.value_or(0) > 0) {
        in_use = true;
        break;
      }
    }
    if (in_use) continue;
    auto conn = VARNICA_TRY(library.pool->get());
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
  // The directory comes from a task payload: one with neither a database nor main-database
  // pictures has no image.
  auto image_conn = VARNICA_TRY(images::open_image_db(library, directory_id, image_id, missing()));
  const auto exists = VARNICA_TRY(image_conn->query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM images WHERE id = ?1)", image_id));
  if (exists.value_or(0) == 0) return missing();

  std::vector<std::pair<std::int64_t, double>> pairs;
  std::vector<std::int64_t> created;
  {
    auto main_conn = VARNICA_TRY(library.pool->get());
    // A failure leaves the transaction open; the pool rolls it back when the handle returns.
    VARNICA_TRY_VOID(insert_tags(*main_conn, predictions, pairs, created));
  }
  std::set<std::int64_t> affected;
  for (const auto& pair : pairs) affected.insert(pair.first);
  auto replaced = replace_automatic_tags(*image_conn, image_id, pairs, affected);
  { const auto given_back = std::move(image_conn); }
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
  std::map<std::int64_t, std::int64_t> counts;
  std::string placeholders;
  for (const std::int64_t id : tag_ids) {
    counts[id] = 0;
    placeholders += placeholders.empty() ? "?" : ", ?";
  }
  const std::string sql = "SELECT tag_id, COUNT(*) FROM image_tags WHERE tag_id IN (" +
                          placeholders + ") GROUP BY tag_id";
  for (const std::int64_t directory_id :
       db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    auto pool = library.directory_dbs.get_existing_directory_pool(directory_id);
    if (!pool || !*pool) {
      log_warn(
          kLogTarget,
          fmt::format("[TaskQueue] Skipping unavailable directory #{} during tag count refresh",
                      directory_id));
      continue;
    }
    auto conn = (*pool)->get();
    if (!conn) {
      log_warn(kLogTarget,
               fmt::format("[TaskQueue] Skipping unreadable directory #{} during tag count refresh",
                           directory_id));
      continue;
    }
    auto st = (*conn)->prepare(sql);
    if (!st) {
      log_warn(kLogTarget,
               fmt::format("[TaskQueue] Skipping directory #{} during tag count refresh: {}",
                           directory_id, AppError(st.error()).text()));
      continue;
    }
    int index = 0;
    for (const std::int64_t id : tag_ids) st->bind(++index, id);
    while (VARNICA_TRY(st->step())) counts[st->get_int64(0)] += st->get_int64(1);
  }
  auto conn = VARNICA_TRY(library.pool->get());
  {
    // Pictures kept in the main database link their tags there.
    auto st = VARNICA_TRY(conn->prepare(sql));
    int index = 0;
    for (const std::int64_t id : tag_ids) st.bind(++index, id);
    while (VARNICA_TRY(st.step())) counts[st.get_int64(0)] += st.get_int64(1);
  }
  VARNICA_TRY_VOID(conn->exec("BEGIN IMMEDIATE"));
  for (const auto& [id, count] : counts) {
    VARNICA_TRY(conn->execute("UPDATE tags SET post_count = ?1 WHERE id = ?2", count, id));
  }
  VARNICA_TRY_VOID(conn->exec("COMMIT"));
  return {};
}

}  // namespace varnica::services::task_queue
