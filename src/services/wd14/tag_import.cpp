#include "services/wd14/tag_import.hpp"

#include "services/task_queue/tag_persistence.hpp"
#include "services/wd14/records.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

namespace varnica::services::wd14 {
namespace {

constexpr std::string_view kTagInsert =
    "INSERT OR IGNORE INTO tags (name, category) VALUES (?1, 'general')";
constexpr std::string_view kTagId = "SELECT id FROM tags WHERE name = ?1";
constexpr std::string_view kLinkInsert =
    "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual)\n"
    "                 VALUES (?1, ?2, NULL, 1)";
constexpr std::string_view kUsageCountHead =
    "SELECT tag_id, COUNT(*) FROM image_tags\n"
    "             WHERE tag_id IN (";
constexpr std::string_view kTaggedCount = "SELECT COUNT(DISTINCT image_id) FROM image_tags";
constexpr std::string_view kPostCount = "UPDATE tags SET post_count = ?1 WHERE id = ?2";
constexpr std::string_view kDirectoryCount =
    "UPDATE watch_directories SET tagged_count = ?1 WHERE id = ?2";

// A transaction that is rolled back unless committed (a failed ROLLBACK is ignored).
struct OpenTransaction {
  db::PooledConnection conn;
  bool open = true;
  explicit OpenTransaction(db::PooledConnection c) : conn(std::move(c)) {}
  OpenTransaction(OpenTransaction&& o) noexcept
      : conn(std::move(o.conn)), open(std::exchange(o.open, false)) {}
  OpenTransaction& operator=(OpenTransaction&&) = delete;
  ~OpenTransaction() {
    if (open) (void)conn->exec("ROLLBACK");
  }
  AppResult<void> commit() {
    open = false;
    auto done = conn->exec("COMMIT");
    if (!done) {
      open = conn->in_transaction();
      return AppError(done.error());
    }
    return {};
  }
};

AppResult<OpenTransaction> begin(db::ConnectionPool& pool, std::string_view kind) {
  auto conn = VARNICA_TRY(pool.get());
  VARNICA_TRY_VOID(conn->exec(kind));
  return OpenTransaction(std::move(conn));
}

AppResult<std::shared_ptr<db::ConnectionPool>> directory_pool(db::Library& library,
                                                              std::int64_t id) {
  auto pool = library.directory_dbs.get_directory_pool(id);
  if (!pool) return AppError::internal(AppError(pool.error()).message());
  return std::move(*pool);
}

// Stage 1: the tags created or found, in set order.
AppResult<std::vector<std::int64_t>> store_tags(db::Library& library,
                                                const std::set<std::string>& tags) {
  auto tx = VARNICA_TRY(begin(*library.pool, "BEGIN DEFERRED"));
  std::vector<std::int64_t> ids;
  for (const auto& name : tags) {
    VARNICA_TRY(tx.conn->execute(kTagInsert, name));
    const auto id = VARNICA_TRY(tx.conn->query_value<std::int64_t>(kTagId, name));
    if (!id) return AppError(db::no_rows_error());
    ids.push_back(*id);
  }
  VARNICA_TRY_VOID(tx.commit());
  return ids;
}

// Stage 2: the image's links; the rows newly inserted.
AppResult<std::uint64_t> store_links(db::Library& library, std::int64_t directory_id,
                                     std::int64_t image_id, const std::vector<std::int64_t>& ids) {
  auto pool = VARNICA_TRY(directory_pool(library, directory_id));
  auto tx = VARNICA_TRY(begin(*pool, "BEGIN DEFERRED"));
  std::uint64_t added = 0;
  {
    auto st = VARNICA_TRY(tx.conn->prepare(kLinkInsert));
    for (const std::int64_t id : ids) {
      st.reset();
      st.bind(1, image_id).bind(2, id);
      VARNICA_TRY_VOID(st.run());
      added += static_cast<std::uint64_t>(tx.conn->changes());
    }
  }
  VARNICA_TRY_VOID(tx.commit());
  return added;
}

// Stage 3: the recount with the main database and every directory database write-locked, in
// that order.
AppResult<void> reconcile(db::Library& library, std::int64_t directory_id,
                          const std::vector<std::int64_t>& dir_ids,
                          const std::vector<std::int64_t>& tag_ids) {
  auto main_tx = VARNICA_TRY(begin(*library.pool, "BEGIN IMMEDIATE"));
  std::vector<std::pair<std::int64_t, OpenTransaction>> locked;
  locked.reserve(dir_ids.size());
  for (const std::int64_t id : dir_ids) {
    auto pool = VARNICA_TRY(directory_pool(library, id));
    locked.emplace_back(id, VARNICA_TRY(begin(*pool, "BEGIN IMMEDIATE")));
  }
  const auto locked_connection = [&](std::int64_t id) -> db::Connection* {
    for (auto& [lid, tx] : locked) {
      if (lid == id) return &tx.conn.get();
    }
    return nullptr;
  };

  std::map<std::int64_t, std::int64_t> usage;
  const std::set<std::int64_t> distinct(tag_ids.begin(), tag_ids.end());
  if (!distinct.empty()) {
    std::string sql(kUsageCountHead);
    for (std::size_t i = 0; i < distinct.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ") GROUP BY tag_id";
    for (const std::int64_t id : distinct) usage[id] = 0;
    for (const std::int64_t id : dir_ids) {
      db::Connection* conn = locked_connection(id);
      if (!conn) return AppError::internal("Missing locked directory database");
      auto st = VARNICA_TRY(conn->prepare(sql));
      int index = 0;
      for (const std::int64_t tag : distinct) st.bind(++index, tag);
      while (VARNICA_TRY(st.step())) usage[st.get_int64(0)] += st.get_int64(1);
    }
  }
  db::Connection* own = locked_connection(directory_id);
  if (!own) return AppError::internal("Missing selected directory lock");
  const auto tagged = VARNICA_TRY(own->query_value<std::int64_t>(kTaggedCount));
  if (!tagged) return AppError(db::no_rows_error());

  {
    auto st = VARNICA_TRY(main_tx.conn->prepare(kPostCount));
    for (const auto& [tag, count] : usage) {
      st.reset();
      st.bind(1, count).bind(2, tag);
      VARNICA_TRY_VOID(st.run());
    }
  }
  VARNICA_TRY(main_tx.conn->execute(kDirectoryCount, *tagged, directory_id));
  VARNICA_TRY_VOID(main_tx.commit());
  // The directory transactions only read; committing them releases their locks. After the
  // first failure the rest are rolled back as they go out of scope.
  for (auto& [id, tx] : locked) VARNICA_TRY_VOID(tx.commit());
  return {};
}

}  // namespace

Result<std::uint64_t, TagImportFailure> import_wd14_tags(db::Library& library,
                                                         std::int64_t directory_id,
                                                         std::int64_t image_id,
                                                         const std::set<std::string>& tags,
                                                         std::uint64_t& budget) {
  const auto fail = [](AppError e, std::uint64_t committed = 0) {
    return TagImportFailure{std::move(e), committed};
  };
  const std::vector<std::int64_t> dir_ids =
      db::list_directory_db_ids(library.directory_dbs.directories_dir());
  if (budget < dir_ids.size()) {
    return fail(AppError::bad_request(fmt::format(
        "WD14 count reconciliation exceeds the {}-query operation limit", kQueryOperationBudget)));
  }
  budget -= dir_ids.size();

  PoisonGuard guard(task_queue::tag_persistence_lock());
  if (guard.poisoned())
    return fail(AppError::internal(std::string(task_queue::kTagPersistenceLockPoisoned)));
  auto ids = store_tags(library, tags);
  if (!ids) return fail(ids.error());
  auto added = store_links(library, directory_id, image_id, *ids);
  if (!added) return fail(added.error());
  if (auto counted = reconcile(library, directory_id, dir_ids, *ids); !counted)
    return fail(counted.error(), *added);
  return *added;
}

}  // namespace varnica::services::wd14
