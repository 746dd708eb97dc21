#include "services/migration/cleanup.hpp"

#include "core/log.hpp"
#include "db/counts.hpp"
#include "services/migration/copy.hpp"
#include "services/migration/state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <optional>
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

AppResult<nlohmann::json> verify_migration(db::Library& library) {
  auto main = VARNICA_TRY(library.pool->get());
  const RowCounts in_main = row_counts(*main);
  RowCounts sums;
  nlohmann::json details = nlohmann::json::array();
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    const RowCounts c = row_counts(**conn);
    details.push_back(
        {{"directory_id", id}, {"files", c.files}, {"images", c.images}, {"tags", c.tags}});
    sums.images += c.images;
    sums.files += c.files;
    sums.tags += c.tags;
  }
  const bool images = in_main.images >= sums.images;
  const bool files = in_main.files >= sums.files;
  const bool tags = in_main.tags >= sums.tags;
  return nlohmann::json{{"directory_dbs", counts_json(sums)},
                        {"directory_details", std::move(details)},
                        {"files_match", files},
                        {"images_match", images},
                        {"main_db", counts_json(in_main)},
                        {"tags_match", tags},
                        {"verified", images && files && tags}};
}

namespace {

// Removes, in one transaction, the rows of the main database's image `image_id` that a copy
// inserted: its recorded tag pairs and file rows, then the image itself when a copy inserted
// it and nothing else holds on to it. True when the image was removed.
Result<bool> remove_copied_rows(db::Connection& main, std::int64_t image_id) {
  VARNICA_TRY_VOID(main.exec("BEGIN IMMEDIATE"));
  auto removed = [&]() -> Result<bool> {
    VARNICA_TRY(main.execute(
        "DELETE FROM image_tags WHERE image_id = ?1 AND tag_id IN "
        "(SELECT tag_id FROM migration_copied_tags WHERE image_id = ?1)",
        image_id));
    VARNICA_TRY(main.execute(
        "DELETE FROM image_files WHERE image_id = ?1 AND id IN "
        "(SELECT file_id FROM migration_copied_files)",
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
  auto main = VARNICA_TRY(library.pool->get());
  VARNICA_TRY_VOID(ensure_copy_ledger(*main));
  std::int64_t removed = 0;
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    std::vector<std::string> hashes;
    {
      auto st = VARNICA_TRY(
          (*conn)->prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL"));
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
      if (VARNICA_TRY(remove_copied_rows(*main, **found))) ++removed;
    }
  }
  return removed;
}

namespace {

// A connection of the directory's database file with the main database attached as `m`, of
// its own outside the directory's pool, so that reading through it does not keep the pool in
// use; the main database is only read through it.
Result<db::Connection> open_with_main(db::Library& library, std::int64_t id) {
  const auto file = db::directory_db_path(library.directory_dbs.directories_dir(), id);
  auto conn = VARNICA_TRY(db::Connection::open(file));
  VARNICA_TRY_VOID(conn.exec("PRAGMA busy_timeout = 60000"));
  auto attach = VARNICA_TRY(conn.prepare("ATTACH DATABASE ?1 AS m"));
  attach.bind(1, (library.root / db::kMainDatabaseFileName).string());
  VARNICA_TRY_VOID(attach.run());
  return conn;
}

// Each image id of the directory's database with the id of the main database's row of the
// same content.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> main_ids_of(db::Library& library,
                                                                       std::int64_t id) {
  auto conn = VARNICA_TRY(open_with_main(library, id));
  auto st = VARNICA_TRY(conn.prepare(
      "SELECT d.id, x.id FROM main.images d JOIN m.images x ON x.file_hash = d.file_hash"));
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  while (VARNICA_TRY(st.step())) pairs.emplace_back(st.get_int64(0), st.get_int64(1));
  return pairs;
}

// Inside the caller's transaction on the main database: the collection items, covers and
// watch history entries that name pictures of directory `id` by their ids in its database
// are given the ids of the same pictures in the main database, which answers for the
// directory once its database is gone. Items and entries are unique per address, so they
// pass through negative ids, never taking an id another one still holds.
Result<void> rebind_addresses(db::Connection& main, const std::string& uuid, std::int64_t id,
                              const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  VARNICA_TRY_VOID(
      main.exec("CREATE TEMP TABLE IF NOT EXISTS migration_rebind (old_id INTEGER PRIMARY KEY, "
                "new_id INTEGER NOT NULL); DELETE FROM temp.migration_rebind;"));
  {
    auto st = VARNICA_TRY(
        main.prepare("INSERT INTO temp.migration_rebind (old_id, new_id) VALUES (?1, ?2)"));
    for (const auto& [old_id, new_id] : pairs) {
      st.bind(1, old_id);
      st.bind(2, new_id);
      VARNICA_TRY_VOID(st.run());
      st.reset();
    }
  }
  constexpr std::string_view kNewId =
      "(SELECT new_id FROM temp.migration_rebind WHERE old_id = image_id)";
  constexpr std::string_view kOldIds = "(SELECT old_id FROM temp.migration_rebind)";
  struct Entries {
    std::string_view table, where;
  };
  // The primary library's history from before libraries were named carries no library id.
  constexpr Entries kEntries[] = {
      {"collection_items", " WHERE directory_id = ?1 AND library_id = ?2"},
      {"watch_history", " WHERE directory_id = ?1 AND (library_id = ?2 OR library_id IS NULL)"}};
  for (const Entries& e : kEntries) {
    const std::string update = "UPDATE " + std::string(e.table) + " SET image_id = ";
    VARNICA_TRY(main.execute(update + "-" + std::string(kNewId) + std::string(e.where) +
                                 " AND image_id IN " + std::string(kOldIds),
                             id, uuid));
    VARNICA_TRY(
        main.execute(update + "-image_id" + std::string(e.where) + " AND image_id < 0", id, uuid));
  }
  VARNICA_TRY(main.execute(
      "UPDATE collections SET cover_image_id = (SELECT new_id FROM temp.migration_rebind WHERE "
      "old_id = cover_image_id) WHERE cover_directory_id = ?1 AND cover_library_id = ?2 AND "
      "cover_image_id IN " +
          std::string(kOldIds),
      id, uuid));
  return ok();
}

// Deletes the directory's database, its pictures' addresses rebound in the same step: the
// rebinding commits only once the file is gone. The text of a failure.
std::optional<std::string> delete_source(db::Library& library, std::int64_t id) {
  auto attempt = [&]() -> Result<void> {
    const auto pairs = VARNICA_TRY(main_ids_of(library, id));
    auto main = VARNICA_TRY(library.pool->get());
    VARNICA_TRY_VOID(main->exec("BEGIN IMMEDIATE"));
    auto done = [&]() -> Result<void> {
      VARNICA_TRY_VOID(rebind_addresses(*main, library.uuid, id, pairs));
      VARNICA_TRY_VOID(library.directory_dbs.delete_unused_directory_db(id));
      return main->exec("COMMIT");
    }();
    if (!done && main->in_transaction()) (void)main->exec("ROLLBACK");
    return done;
  }();
  if (attempt) return std::nullopt;
  return attempt.error().message;
}

}  // namespace

Result<bool> data_present_in_main(db::Library& library, std::int64_t id) {
  auto conn = VARNICA_TRY(open_with_main(library, id));
  constexpr std::string_view kChecks[] = {
      "SELECT COUNT(*) FROM main.images d WHERE NOT EXISTS "
      "(SELECT 1 FROM m.images x WHERE x.file_hash = d.file_hash)",
      "SELECT COUNT(*) FROM main.image_files f WHERE NOT EXISTS "
      "(SELECT 1 FROM m.image_files x WHERE x.original_path = f.original_path)",
      "SELECT COUNT(*) FROM main.image_tags t JOIN main.images i ON i.id = t.image_id "
      "WHERE NOT EXISTS (SELECT 1 FROM m.images x JOIN m.image_tags y ON y.image_id = x.id "
      "WHERE x.file_hash = i.file_hash AND y.tag_id = t.tag_id)"};
  for (auto sql : kChecks) {
    auto missing = VARNICA_TRY(conn.query_value<std::int64_t>(sql));
    if (missing.value_or(0) > 0) return false;
  }
  return true;
}

nlohmann::json delete_source_databases(db::Library& library) {
  std::int64_t deleted = 0;
  std::vector<std::string> failures;
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    // Deleting a database whose rows are not all in the main database would lose them.
    auto present = data_present_in_main(library, id);
    if (!present) {
      failures.push_back(fmt::format("Failed to delete database for directory {}: {}", id,
                                     present.error().message));
      continue;
    }
    if (!*present) {
      failures.push_back(fmt::format(
          "Failed to delete database for directory {}: data not present in main database", id));
      continue;
    }
    if (const auto failed = delete_source(library, id)) {
      failures.push_back(
          fmt::format("Failed to delete database for directory {}: {}", id, *failed));
      continue;
    }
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
  return {{"deleted", deleted},
          {"errors", std::move(joined)},
          {"message", fmt::format("Deleted {} database(s) with {} error(s)", deleted, failures.size())},
          {"success", false}};
}

}  // namespace varnica::services::migration
