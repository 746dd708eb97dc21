#include "services/migration/cleanup.hpp"

#include "core/log.hpp"
#include "db/counts.hpp"
#include "services/migration/copy.hpp"
#include "services/migration/state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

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

Result<bool> data_present_in_main(db::Library& library, std::int64_t id) {
  const auto file = db::directory_db_path(library.directory_dbs.directories_dir(), id);
  // A connection of its own, outside the directory's pool, so that the check does not
  // itself keep the pool in use; the main database is attached to it read-only in effect.
  auto conn = VARNICA_TRY(db::Connection::open(file));
  VARNICA_TRY_VOID(conn.exec("PRAGMA busy_timeout = 60000"));
  {
    auto attach = VARNICA_TRY(conn.prepare("ATTACH DATABASE ?1 AS m"));
    attach.bind(1, (library.root / db::kMainDatabaseFileName).string());
    VARNICA_TRY_VOID(attach.run());
  }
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
    auto removed = library.directory_dbs.delete_unused_directory_db(id);
    if (!removed) {
      failures.push_back(fmt::format("Failed to delete database for directory {}: {}", id,
                                     removed.error().message));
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
