/*
 * Registers watched directories, giving each a row in the main database, a database of its own and
 * a queued scan. The row comes first because its rowid identifies both the directory's database
 * and the scan task. The scan comes last, once the schema is in place.
 */
#include "services/directories/create.hpp"

#include "core/utf8.hpp"
#include "db/folder_storage.hpp"
#include "db/library.hpp"
#include "db/schema_directory.hpp"
#include "services/events.hpp"
#include "services/file_tracker.hpp"

#include <chrono>

namespace varnica::services::directories {

nlohmann::json scan_payload(std::int64_t directory_id, const std::string& directory_path,
                            const std::string& library_uuid, bool recursive,
                            std::optional<bool> clean_deleted) {
  nlohmann::json payload = {{"directory_id", directory_id},
                            {"directory_path", directory_path},
                            {"fast_import", true},
                            {"library_id", library_uuid},
                            {"recursive", recursive}};
  // Left out when unset, so a reader of the payload can tell "not given" from false.
  if (clean_deleted) payload["clean_deleted"] = *clean_deleted;
  return payload;
}

AppResult<void> require_task_queue(const DirectoryServices& services) {
  if (!services.enqueue_task) return service_unavailable_error("The task queue");
  return {};
}

namespace {

AppResult<std::int64_t> create_watched_directory(db::Connection& main_db, db::Library& library,
                                                 const NewDirectory& d,
                                                 const DirectoryServices& services) {
  // Checked before the first insert, so a missing queue leaves no directory half created.
  VARNICA_TRY_VOID(require_task_queue(services));
  const std::string created_at = services::rfc3339_utc(std::chrono::system_clock::now());
  // Without a parent the column is not named at all and takes its table default.
  if (d.parent_path) {
    VARNICA_TRY(main_db.execute(
        "INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, "
        "auto_age_detect, parent_path, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7)",
        d.path, d.name, d.recursive, d.auto_tag, d.auto_age_detect, *d.parent_path, created_at));
  } else {
    VARNICA_TRY(
        main_db.execute("INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, "
                        "auto_age_detect, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6)",
                        d.path, d.name, d.recursive, d.auto_tag, d.auto_age_detect, created_at));
  }
  // Read straight after the insert, since a later insert on this connection would change it.
  const std::int64_t id = main_db.last_insert_rowid();
  services::record_mount_point(main_db, id, d.path);
  VARNICA_TRY_VOID(db::write_folder_storage(main_db, id, db::FolderStorage::OwnDatabase));

  auto pool = library.directory_dbs.create_directory_pool(id);
  if (!pool) return AppError::internal(pool.error().message);
  {
    auto conn = VARNICA_TRY((*pool)->get());
    // The base schema must exist before the migrations run on it.
    VARNICA_TRY_VOID(conn->exec(db::DIRECTORY_SCHEMA));
    VARNICA_TRY_VOID(db::run_migrations(*conn, db::DIRECTORY_MIGRATIONS));
  }
  // An empty id, meaning an equivalent task already waits, is not an error here.
  VARNICA_TRY(services.enqueue_task(
      "scan_directory", scan_payload(id, d.path, library.uuid, d.recursive), kScanPriority));
  return id;
}

}  // namespace

AppResult<std::vector<std::int64_t>> create_watched_directories(
    db::Library& library, const std::vector<NewDirectory>& directories,
    const DirectoryServices& services) {
  auto main_db = VARNICA_TRY(library.pool->get());
  std::vector<std::int64_t> ids;
  for (const NewDirectory& d : directories) {
    // The first failure ends the loop, and its error is returned instead of the ids gathered so
    // far.
    ids.push_back(VARNICA_TRY(create_watched_directory(*main_db, library, d, services)));
  }
  return ids;
}

}  // namespace varnica::services::directories
