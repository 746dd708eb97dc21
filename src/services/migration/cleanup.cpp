#include "services/migration/cleanup.hpp"

#include "core/log.hpp"
#include "db/counts.hpp"
#include "db/folder_storage.hpp"
#include "services/folder_store/folder_store.hpp"
#include "services/migration/copy.hpp"
#include "services/migration/source_sync.hpp"
#include "services/migration/state.hpp"
#include "services/task_queue/tag_persistence.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services::migration {
namespace {

struct RowCounts {
  std::int64_t images = 0, files = 0, tags = 0;
};

RowCounts row_counts(db::Connection& conn) {
  return {db::count_or_zero(conn, "SELECT COUNT(*) FROM images"),
          db::count_or_zero(conn, "SELECT COUNT(*) FROM image_files"),
          db::count_or_zero(conn, "SELECT COUNT(*) FROM image_tags")};
}

nlohmann::json counts_json(const RowCounts& c) {
  return {{"files", c.files}, {"images", c.images}, {"tags", c.tags}};
}

}  // namespace

namespace {

// How a source file stands to the folder of its id, read on `conn`.
struct SourceFolder {
  SourceRole role = SourceRole::Leftover;
  std::string name;  // for the texts: the folder's display name, or "directory {id}"
  std::string path;  // on disk; "" when no folder has the id
};

Result<SourceFolder> source_folder(db::Connection& conn, db::Library& library, std::int64_t id) {
  SourceFolder folder{SourceRole::Leftover, fmt::format("directory {}", id), ""};
  const auto storage =
      VARNICA_TRY(db::read_folder_storage(conn, library.directory_dbs.directories_dir(), id));
  if (!storage) return folder;
  if (*storage == db::FolderStorage::OwnDatabase) folder.role = SourceRole::Store;
  auto st =
      VARNICA_TRY(conn.prepare("SELECT path, name FROM main.watch_directories WHERE id = ?1"));
  st.bind(1, id);
  if (VARNICA_TRY(st.step())) {
    const DirectoryName d{st.get_text(0), st.get_opt_text(1)};
    folder.name = display_name(d);
    folder.path = d.path;
  }
  return folder;
}

// The texts of `differences` (the conflicts only, when asked), at most `limit` of them and a
// last one that counts the rest.
std::vector<std::string> difference_texts(const std::vector<Difference>& differences,
                                          bool conflicts_only, std::size_t limit) {
  std::vector<std::string> texts;
  std::size_t more = 0;
  for (const Difference& d : differences) {
    if (conflicts_only && !d.conflict) continue;
    if (texts.size() < limit) {
      texts.push_back(d.text);
    } else {
      ++more;
    }
  }
  if (more > 0) texts.push_back(fmt::format("and {} more", more));
  return texts;
}

constexpr std::size_t kReportedDifferences = 20;

// What differs between directory `id`'s database and the main database.
Result<SourceComparison> source_differences(db::Library& library, std::int64_t id) {
  auto conn = VARNICA_TRY(attach_source(library, id, /*writable=*/false));
  VARNICA_TRY_VOID(ensure_copy_ledger(conn));
  VARNICA_TRY_VOID(conn.exec("BEGIN"));  // one snapshot of both
  const SourceFolder folder = VARNICA_TRY(source_folder(conn, library, id));
  return compare_source(conn, id, folder.role, folder.path);
}

}  // namespace

AppResult<nlohmann::json> verify_migration(db::Library& library) {
  auto main = VARNICA_TRY(library.pool->get());
  const RowCounts in_main = row_counts(*main);
  RowCounts sums;
  // Each folder is compared with what the main database holds for it, so content that several
  // folders share (one row of the main database) is held once for each of them.
  bool images = true, files = true, tags = true, values = true;
  nlohmann::json details = nlohmann::json::array();
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    RowCounts c;
    {
      auto pool = library.directory_dbs.get_existing_directory_pool(id);
      if (!pool || !*pool) continue;
      auto conn = (*pool)->get();
      if (!conn) continue;
      c = row_counts(**conn);
    }
    std::vector<std::string> differences;
    if (auto compared = source_differences(library, id); !compared) {
      differences.push_back("could not be compared: " + compared.error().message);
      images = files = tags = values = false;
    } else {
      differences = difference_texts(compared->differences, false, kReportedDifferences);
      images = images && !compared->pictures_differ;
      files = files && !compared->files_differ;
      tags = tags && !compared->tags_differ;
      values = values && !compared->values_differ;
    }
    details.push_back({{"differences", std::move(differences)},
                       {"directory_id", id},
                       {"files", c.files},
                       {"images", c.images},
                       {"tags", c.tags}});
    sums.images += c.images;
    sums.files += c.files;
    sums.tags += c.tags;
  }
  return nlohmann::json{{"directory_dbs", counts_json(sums)},
                        {"directory_details", std::move(details)},
                        {"files_match", files},
                        {"images_match", images},
                        {"main_db", counts_json(in_main)},
                        {"tags_match", tags},
                        {"values_match", values},
                        {"verified", images && files && tags && values}};
}

namespace {

// Removes, in one transaction, the rows of the main database's image `image_id` that the copy
// of folder `directory_id` inserted: its file rows of that folder and its recorded tag pairs,
// then the image itself when a copy inserted it and nothing else holds on to it. True when the
// image was removed.
Result<bool> remove_copied_rows(db::Connection& main, std::int64_t image_id,
                                std::int64_t directory_id) {
  VARNICA_TRY_VOID(main.exec("BEGIN IMMEDIATE"));
  auto removed = [&]() -> Result<bool> {
    VARNICA_TRY(
        main.execute("DELETE FROM image_tags WHERE image_id = ?1 AND tag_id IN "
                     "(SELECT tag_id FROM migration_copied_tags WHERE image_id = ?1)",
                     image_id));
    VARNICA_TRY(main.execute(
        "DELETE FROM image_files WHERE image_id = ?1 AND watch_directory_id = ?2 AND id IN "
        "(SELECT file_id FROM migration_copied_files)",
        image_id, directory_id));
    // What the folder held when copied goes with its copy; a later copy records it anew.
    VARNICA_TRY(main.execute(
        "DELETE FROM migration_copied_values WHERE image_id = ?1 AND directory_id = ?2", image_id,
        directory_id));
    VARNICA_TRY(main.execute(
        "DELETE FROM migration_copied_main_values WHERE image_id = ?1 AND NOT EXISTS (SELECT 1 "
        "FROM migration_copied_values WHERE image_id = ?1)",
        image_id));
    const int images = VARNICA_TRY(main.execute(
        "DELETE FROM images WHERE id = ?1 AND id IN (SELECT image_id FROM migration_copied_images) "
        "AND NOT EXISTS (SELECT 1 FROM image_files WHERE image_id = ?1) "
        "AND NOT EXISTS (SELECT 1 FROM image_tags WHERE image_id = ?1)",
        image_id));
    VARNICA_TRY_VOID(main.exec("COMMIT"));
    return images > 0;
  }();
  if (!removed && main.in_transaction()) (void)main.exec("ROLLBACK");
  return removed;
}

}  // namespace

AppResult<std::int64_t> remove_copied_images(db::Library& library) {
  // Only a folder that still keeps its own database can have its copy taken back: the copy of
  // a folder whose source was deleted is the folder's only store.
  std::set<std::int64_t> sources;
  for (const auto& folder : VARNICA_TRY(folder_store::list_folders(library))) {
    if (folder.storage == db::FolderStorage::OwnDatabase) sources.insert(folder.id);
  }
  auto main = VARNICA_TRY(library.pool->get());
  VARNICA_TRY_VOID(ensure_copy_ledger(*main));
  std::int64_t removed = 0;
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    if (!sources.contains(id)) continue;
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    std::vector<std::string> hashes;
    {
      auto st =
          VARNICA_TRY((*conn)->prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL"));
      for (;;) {
        auto more = st.step();
        if (!more || !*more) break;
        if (st.column_type(0) == SQLITE_TEXT) hashes.push_back(st.get_text(0));
      }
    }
    for (const auto& hash : hashes) {
      auto found =
          main->query_value<std::int64_t>("SELECT id FROM images WHERE file_hash = ?1", hash);
      if (!found || !*found) continue;
      if (VARNICA_TRY(remove_copied_rows(*main, **found, id))) ++removed;
    }
  }
  return removed;
}

namespace {

constexpr std::size_t kRefusalConflicts = 3;

// What deleting a source changed outside the main database's rows, to be settled once it is
// gone.
struct Deleted {
  SourceRole role = SourceRole::Leftover;
  BroughtOver brought;
  MovedFolder moved;  // of a folder's store
};

Result<std::map<std::int64_t, std::int64_t>> new_ids(db::Connection& conn) {
  std::map<std::int64_t, std::int64_t> ids;
  auto st = VARNICA_TRY(conn.prepare("SELECT src_id, main_id FROM temp.source_pictures"));
  while (VARNICA_TRY(st.step())) ids.emplace(st.get_int64(0), st.get_int64(1));
  return ids;
}

// Brings the main database up to date from directory `id`'s database, rebinds the addresses of
// its pictures, records the folder as kept in the main database and deletes the file, all in
// one transaction that holds the write locks of both databases, so nothing written to either
// in between is lost. The file is deleted before the commit, so a folder is never recorded as
// kept in the main database while its file is still in use; and all of it runs under the
// database's hold, which a store's opening takes too, so nothing opens (or re-creates) the
// file in between. `on_moved` hears of a folder's new addresses while the hold is kept. The
// text of a refusal or failure.
Result<Deleted, std::string> delete_source(db::Library& library, std::int64_t id,
                                           const OnFolderMoved& on_moved) {
  const auto held = library.directory_dbs.hold_database(id);
  auto opened = attach_source(library, id, /*writable=*/true);
  if (!opened) return opened.error().message;
  db::Connection& conn = *opened;
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return begun.error().message;
  Deleted deleted;
  auto attempt = [&]() -> Result<std::optional<std::string>> {
    VARNICA_TRY_VOID(ensure_copy_ledger(conn));
    const SourceFolder folder = VARNICA_TRY(source_folder(conn, library, id));
    deleted.role = folder.role;
    const bool store = folder.role == SourceRole::Store;
    if (store) VARNICA_TRY_VOID(insert_missing_pictures(conn));
    const SourceComparison compared =
        VARNICA_TRY(compare_source(conn, id, folder.role, folder.path));
    if (compared.has_conflict()) {
      std::string texts;
      for (const auto& t : difference_texts(compared.differences, true, kRefusalConflicts))
        texts += (texts.empty() ? "" : "; ") + t;
      return std::optional(fmt::format(
          "folder '{}' cannot be reconciled with the main database: {}", folder.name, texts));
    }
    if (store) {
      if (VARNICA_TRY(collect_folder_tasks(conn, library.uuid, id))) {
        return std::optional(fmt::format(
            "folder '{}' has a task running on one of its pictures; try again once it ends",
            folder.name));
      }
      deleted.brought = VARNICA_TRY(bring_over(conn, id, compared));
      VARNICA_TRY_VOID(rebind_addresses(conn, library.uuid, id));
      deleted.moved = {id, VARNICA_TRY(new_ids(conn))};
      VARNICA_TRY_VOID(forget_copied_rows(conn, id));
      VARNICA_TRY_VOID(db::write_folder_storage(conn, id, db::FolderStorage::MainDatabase));
    }
    // The files go while this connection still has them open: closing it must not remove a
    // -wal or -shm file by name, which may by then be a new database's.
    int persist = 1;
    sqlite3_file_control(conn.handle(), "src", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (auto gone = library.directory_dbs.delete_unused_directory_db(held); !gone) {
      return std::optional(gone.error().message);
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
      return std::optional("the database was deleted, but recording it failed: " +
                           committed.error().message);
    }
    return std::optional<std::string>();
  }();
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  if (!attempt) return attempt.error().message;
  if (*attempt) return std::move(**attempt);
  if (deleted.role == SourceRole::Store && on_moved) on_moved(deleted.moved);
  return deleted;
}

// The follow-ups of a deleted source: thumbnails no picture uses any more, the tag counts
// (which counted the source's links too) and the folder's counts.
void settle_deleted(db::Library& library, std::int64_t id, const Deleted& deleted) {
  for (const auto& hash : deleted.brought.removed_hashes) {
    folder_store::delete_thumbnail_if_unused(library, hash);
  }
  const std::set<std::int64_t> tags(deleted.brought.tag_ids.begin(), deleted.brought.tag_ids.end());
  if (auto counted = task_queue::refresh_tag_post_counts(library, tags); !counted) {
    log_warn(kLogTarget, fmt::format("[Migration] Tag counts not refreshed after directory {}: {}",
                                     id, counted.error().text()));
  }
  if (deleted.role != SourceRole::Store) return;
  // The folder's counts, and those of the folders that share its pictures' rows, whose values
  // may have been taken over.
  std::vector<std::int64_t> folders = deleted.brought.sharing_folders;
  folders.insert(folders.begin(), id);
  for (const std::int64_t folder : folders) {
    auto store = folder_store::FolderStore::open(library, folder);
    auto refreshed =
        store ? store->refresh_counts() : Result<void>(Error::other(store.error().message()));
    if (!refreshed) {
      log_warn(kLogTarget, fmt::format("[Migration] Counts of directory {} not refreshed: {}",
                                       folder, refreshed.error().message));
    }
  }
}

}  // namespace

nlohmann::json delete_source_databases(db::Library& library, const OnFolderMoved& on_moved) {
  std::int64_t deleted = 0;
  std::vector<std::string> failures;
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    auto done = delete_source(library, id, on_moved);
    if (!done) {
      failures.push_back(
          fmt::format("Failed to delete database for directory {}: {}", id, done.error()));
      continue;
    }
    settle_deleted(library, id, *done);
    ++deleted;
    log_info(kLogTarget, fmt::format("[Migration] Deleted source database for directory {}", id));
  }
  if (failures.empty()) {
    return {{"deleted", deleted},
            {"message", fmt::format("Deleted {} source database(s)", deleted)},
            {"success", true}};
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return {
      {"deleted", deleted},
      {"errors", std::move(joined)},
      {"message", fmt::format("Deleted {} database(s) with {} error(s)", deleted, failures.size())},
      {"success", false}};
}

}  // namespace varnica::services::migration
