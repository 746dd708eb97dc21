#include "services/wd14/tag_import.hpp"

#include "services/folder_store/library_rows.hpp"
#include "services/task_queue/tag_persistence.hpp"
#include "services/wd14/records.hpp"

#include <fmt/format.h>

#include <algorithm>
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
constexpr std::string_view kPostCount = "UPDATE tags SET post_count = ?1 WHERE id = ?2";
constexpr std::string_view kDirectoryCount =
    "UPDATE watch_directories SET tagged_count = ?1 WHERE id = ?2";

db::Connection& connection_of(db::PooledConnection& conn) {
  return conn.get();
}
db::Connection& connection_of(folder_store::FolderStore& store) {
  return store.conn();
}

// A transaction on the connection of `Holder` (a pooled connection or a folder's store) that
// is rolled back unless committed (a failed ROLLBACK is ignored).
template <class Holder>
class OpenTransaction {
 public:
  static AppResult<OpenTransaction> begin(Holder holder, std::string_view kind) {
    OpenTransaction tx(std::move(holder));
    VARNICA_TRY_VOID(tx.conn().exec(kind));
    tx.open_ = true;
    return tx;
  }
  OpenTransaction(OpenTransaction&& o) noexcept
      : holder_(std::move(o.holder_)), open_(std::exchange(o.open_, false)) {}
  OpenTransaction& operator=(OpenTransaction&&) = delete;
  ~OpenTransaction() {
    if (open_) (void)conn().exec("ROLLBACK");
  }
  db::Connection& conn() { return connection_of(holder_); }
  AppResult<void> commit() {
    open_ = false;
    auto done = conn().exec("COMMIT");
    if (!done) {
      open_ = conn().in_transaction();
      return AppError(done.error());
    }
    return {};
  }

 private:
  explicit OpenTransaction(Holder holder) : holder_(std::move(holder)) {}
  Holder holder_;
  bool open_ = false;
};

AppResult<OpenTransaction<db::PooledConnection>> begin_main(db::Library& library,
                                                            std::string_view kind) {
  return OpenTransaction<db::PooledConnection>::begin(VARNICA_TRY(library.pool->get()), kind);
}

AppResult<OpenTransaction<folder_store::FolderStore>> begin_folder(
    db::Library& library, const folder_store::FolderEntry& folder, std::string_view kind) {
  return OpenTransaction<folder_store::FolderStore>::begin(
      VARNICA_TRY(folder_store::FolderStore::open_as(library, folder.id, folder.storage)), kind);
}

// Stage 1: the tags created or found, in set order.
AppResult<std::vector<std::int64_t>> store_tags(db::Library& library,
                                                const std::set<std::string>& tags) {
  auto tx = VARNICA_TRY(begin_main(library, "BEGIN DEFERRED"));
  std::vector<std::int64_t> ids;
  for (const auto& name : tags) {
    VARNICA_TRY(tx.conn().execute(kTagInsert, name));
    const auto id = VARNICA_TRY(tx.conn().query_value<std::int64_t>(kTagId, name));
    if (!id) return AppError(db::no_rows_error());
    ids.push_back(*id);
  }
  VARNICA_TRY_VOID(tx.commit());
  return ids;
}

// Stage 2: the image's links in its folder's store; the rows newly inserted.
AppResult<std::uint64_t> store_links(db::Library& library, const folder_store::FolderEntry& folder,
                                     std::int64_t image_id, const std::vector<std::int64_t>& ids) {
  auto tx = VARNICA_TRY(begin_folder(library, folder, "BEGIN DEFERRED"));
  std::uint64_t added = 0;
  {
    auto st = VARNICA_TRY(tx.conn().prepare(kLinkInsert));
    for (const std::int64_t id : ids) {
      st.reset();
      st.bind(1, image_id).bind(2, id);
      VARNICA_TRY_VOID(st.run());
      added += static_cast<std::uint64_t>(tx.conn().changes());
    }
  }
  VARNICA_TRY_VOID(tx.commit());
  return added;
}

// Stage 3: the recount with the main database and every own database of the library
// write-locked, in that order. The main database's links count for the pictures of the
// folders kept there only, so a copy made by a migration still under way counts once.
AppResult<void> reconcile(db::Library& library, const folder_store::FolderEntry& target,
                          std::int64_t image_id,
                          const std::vector<folder_store::FolderEntry>& folders,
                          const std::vector<std::int64_t>& tag_ids) {
  auto main_tx = VARNICA_TRY(begin_main(library, "BEGIN IMMEDIATE"));
  std::vector<OpenTransaction<folder_store::FolderStore>> locked;
  std::size_t target_lock = 0;  // the target's place in `locked` when it keeps its own
  for (const folder_store::FolderEntry& folder : folders) {
    if (folder.storage != db::FolderStorage::OwnDatabase) continue;
    if (folder.id == target.id) target_lock = locked.size();
    locked.push_back(VARNICA_TRY(begin_folder(library, folder, "BEGIN IMMEDIATE")));
  }
  const std::vector<std::int64_t> in_main = folder_store::main_folder_ids(folders);
  const auto main_scope = folder_store::SweepScope::main_folders(in_main);

  std::map<std::int64_t, std::int64_t> usage;
  const std::set<std::int64_t> distinct(tag_ids.begin(), tag_ids.end());
  for (const std::int64_t id : distinct) usage[id] = 0;
  for (auto& tx : locked)
    VARNICA_TRY_VOID(
        folder_store::add_tag_usage(tx.conn(), folder_store::SweepScope::whole(), distinct, usage));
  if (!in_main.empty())
    VARNICA_TRY_VOID(folder_store::add_tag_usage(main_tx.conn(), main_scope, distinct, usage));

  // The tagged counts to refresh: the target's, and in the main database those of every
  // folder there that holds the picture too.
  std::map<std::int64_t, std::int64_t> tagged;
  if (target.storage == db::FolderStorage::MainDatabase) {
    std::set<std::int64_t> recounted{target.id};
    for (const std::int64_t id :
         VARNICA_TRY(folder_store::folders_holding(main_tx.conn(), image_id))) {
      if (std::find(in_main.begin(), in_main.end(), id) != in_main.end()) recounted.insert(id);
    }
    for (const std::int64_t id : recounted) {
      tagged[id] = VARNICA_TRY(folder_store::tagged_picture_count(
          main_tx.conn(), folder_store::SweepScope::main_folders({id})));
    }
  } else {
    tagged[target.id] = VARNICA_TRY(folder_store::tagged_picture_count(
        locked[target_lock].conn(), folder_store::SweepScope::whole()));
  }

  {
    auto st = VARNICA_TRY(main_tx.conn().prepare(kPostCount));
    for (const auto& [tag, count] : usage) {
      st.reset();
      st.bind(1, count).bind(2, tag);
      VARNICA_TRY_VOID(st.run());
    }
  }
  for (const auto& [id, count] : tagged)
    VARNICA_TRY(main_tx.conn().execute(kDirectoryCount, count, id));
  VARNICA_TRY_VOID(main_tx.commit());
  // The own databases' transactions only read; committing them releases their locks. After
  // the first failure the rest are rolled back as they go out of scope.
  for (auto& tx : locked) VARNICA_TRY_VOID(tx.commit());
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
  auto folders = folder_store::list_folders(library);
  if (!folders) return fail(folders.error());
  const auto target = std::find_if(folders->begin(), folders->end(),
                                   [&](const auto& f) { return f.id == directory_id; });
  if (target == folders->end())
    return fail(AppError::not_found(std::string(folder_store::kDirectoryNotFound)));
  // One count statement per database: each own one, and the main one for all its folders.
  const std::size_t units = folder_store::own_database_count(*folders) +
                            (folder_store::main_folder_ids(*folders).empty() ? 0 : 1);
  if (budget < units) {
    return fail(AppError::bad_request(fmt::format(
        "WD14 count reconciliation exceeds the {}-query operation limit", kQueryOperationBudget)));
  }
  budget -= units;

  PoisonGuard guard(task_queue::tag_persistence_lock());
  if (guard.poisoned())
    return fail(AppError::internal(std::string(task_queue::kTagPersistenceLockPoisoned)));
  auto ids = store_tags(library, tags);
  if (!ids) return fail(ids.error());
  auto added = store_links(library, *target, image_id, *ids);
  if (!added) return fail(added.error());
  if (auto counted = reconcile(library, *target, image_id, *folders, *ids); !counted)
    return fail(counted.error(), *added);
  return *added;
}

}  // namespace varnica::services::wd14
