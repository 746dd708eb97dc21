/*
 * Answers what must be known before a migration or an import starts: which folders there are,
 * which of them a plan covers and what stands in its way. Folder rows come from the main database,
 * and image counts and sizes from each folder's own database where one exists. plan_directory_ids
 * and validate_plan apply the same rule for when a request means all folders, so a change to it
 * belongs in both.
 */
#include "services/migration/planning.hpp"

#include "core/client_path.hpp"
#include "db/counts.hpp"
#include "services/folder_store/library_rows.hpp"
#include "services/migration/copy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace varnica::services::migration {
namespace fs = std::filesystem;

namespace {

// Bounds the file checks of validate_plan to a few per folder, however many files the folder
// holds.
constexpr int kSampleSize = 5;

// Tests for existence without opening the file. Text that path_from_client cannot turn into a path
// counts as unreadable, and the error_code overload keeps a failing status call from throwing.
bool path_readable(const std::string& text) {
  const auto path = path_from_client(text);
  std::error_code ec;
  return path && fs::exists(fs::status(*path, ec));
}

AppResult<std::vector<std::int64_t>> all_directory_ids(db::Connection& conn) {
  auto st = VARNICA_TRY(conn.prepare("SELECT id FROM watch_directories"));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    // An id that is not an integer is left out, and a failing step ends the list with what was
    // read so far.
    if (st.column_type(0) == SQLITE_INTEGER) ids.push_back(st.get_int64(0));
  }
  return ids;
}

// Has the keys of validate_plan's full answer except directory_count, for plans turned down before
// any folder is looked at.
nlohmann::json early_answer(std::string error) {
  return {{"errors", {std::move(error)}}, {"estimated_size", 0}, {"image_count", 0},
          {"valid", false}};
}

}  // namespace

// An error while listing the folders is passed on and not taken for a "no".
AppResult<bool> any_folder_in_own_database(db::Library& library) {
  return folder_store::own_database_count(VARNICA_TRY(folder_store::list_folders(library))) > 0;
}

AppResult<nlohmann::json> list_migration_directories(db::Library& library) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = VARNICA_TRY(conn->prepare("SELECT id, path, name FROM watch_directories ORDER BY id"));
  nlohmann::json entries = nlohmann::json::array();
  const auto& dir = library.directory_dbs.directories_dir();
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    // A folder is listed only with an integer id and a text path; its name may be NULL, in which
    // case display_name finds one.
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT ||
        !(st.is_null(2) || st.column_type(2) == SQLITE_TEXT))
      continue;
    const std::int64_t id = st.get_int64(0);
    const DirectoryName d{st.get_text(1), st.get_opt_text(2)};
    // Tells whether the file is there, independent of whether it opens: a database that cannot be
    // opened is listed as existing, with 0 images and 0 bytes.
    const bool db_exists = db::directory_db_exists(dir, id);
    std::int64_t images = 0, bytes = 0;
    if (db_exists) {
      if (auto pool = library.directory_dbs.get_existing_directory_pool(id); pool && *pool) {
        if (auto c = (*pool)->get()) {
          images = db::count_or_zero(**c, "SELECT COUNT(*) FROM images");
          // SUM over no rows is NULL in SQL, and COALESCE turns that into 0 for an empty folder.
          bytes = db::count_or_zero(**c, "SELECT COALESCE(SUM(file_size), 0) FROM images");
        }
      }
    }
    entries.push_back({{"id", id},
                       {"path", d.path},
                       {"name", display_name(d)},
                       {"image_count", images},
                       {"total_file_size", bytes},
                       {"path_exists", path_readable(d.path)},
                       {"db_exists", db_exists}});
  }
  return nlohmann::json{{"directories", std::move(entries)}};
}

AppResult<std::vector<std::int64_t>> plan_directory_ids(db::Library& library, PlanKind kind,
                                                        const std::vector<std::int64_t>& ids) {
  // An empty selective request comes back empty and is not widened to all folders; validate_plan
  // is where it is refused. An import without ids does mean all of them.
  if (kind == PlanKind::Selective || (kind == PlanKind::Import && !ids.empty())) return ids;
  auto conn = VARNICA_TRY(library.pool->get());
  return all_directory_ids(*conn);
}

// Problems with single folders are gathered and the loop goes on, so one call can report several.
// The totals cover the folders whose database could be opened.
AppResult<nlohmann::json> validate_plan(db::Library& library, PlanKind kind,
                                        const std::vector<std::int64_t>& requested) {
  auto conn = VARNICA_TRY(library.pool->get());
  if (kind == PlanKind::Selective && requested.empty()) {
    return early_answer("Selective mode requires at least one directory_id");
  }
  std::vector<std::int64_t> ids = requested;
  if (kind == PlanKind::Full || (kind == PlanKind::Import && requested.empty())) {
    ids = VARNICA_TRY(all_directory_ids(*conn));
    if (ids.empty()) {
      return early_answer(kind == PlanKind::Full ? "No directories found to migrate"
                                                 : "No directories found to import");
    }
  }

  std::vector<std::string> errors;
  std::int64_t image_count = 0, estimated_size = 0;
  const auto& dir = library.directory_dbs.directories_dir();
  for (std::int64_t id : ids) {
    std::optional<DirectoryName> d;
    if (auto st = conn->prepare("SELECT path, name FROM watch_directories WHERE id = ?1")) {
      st->bind(1, id);
      auto row = st->step();
      if (row && *row && st->column_type(0) == SQLITE_TEXT &&
          (st->is_null(1) || st->column_type(1) == SQLITE_TEXT))
        d = DirectoryName{st->get_text(0), st->get_opt_text(1)};
    }
    if (!d) {
      errors.push_back(fmt::format("Directory ID {} not found in database", id));
      continue;
    }
    // The migration names a directory without a name by its whole path, the import by its
    // folder's own name.
    const std::string name = kind == PlanKind::Import ? display_name(*d) : d->name.value_or(d->path);
    // There is no `continue` here: a missing folder path is noted, but its database may still be
    // readable and is checked and counted all the same.
    if (!path_readable(d->path)) {
      errors.push_back(fmt::format("Directory '{}' path does not exist: {}", name, d->path));
    }
    if (!db::directory_db_exists(dir, id)) {
      errors.push_back(fmt::format("Directory '{}' (id={}) has no per-directory database", name, id));
      continue;
    }
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    // An empty pool without an error means the database file vanished after the check just above,
    // hence the separate text.
    if (!pool || !*pool) {
      errors.push_back(fmt::format("Directory '{}' DB pool creation failed: {}", name,
                                   pool ? "database file is gone" : pool.error().message));
      continue;
    }
    auto c = (*pool)->get();
    if (!c) {
      errors.push_back(fmt::format("Directory '{}' DB connection failed: {}", name, c.error().message));
      continue;
    }
    const std::int64_t n = db::count_or_zero(**c, "SELECT COUNT(*) FROM images");
    const std::int64_t bytes = db::count_or_zero(**c, "SELECT COALESCE(SUM(file_size), 0) FROM images");
    // An import is done at this point; the sampling of files below applies to migrations.
    if (kind == PlanKind::Import) {
      image_count += n;
      estimated_size += bytes;
      continue;
    }
    // Without an ORDER BY the sample is whichever rows SQLite yields first. A query that cannot be
    // prepared ends the whole validation with an error, instead of adding an entry to the list.
    auto sample = VARNICA_TRY((*c)->prepare(fmt::format(
        "SELECT original_path FROM image_files WHERE file_exists = 1 LIMIT {}", kSampleSize)));
    image_count += n;
    estimated_size += bytes;
    int sampled = 0, inaccessible = 0;
    for (;;) {
      auto more = sample.step();
      if (!more || !*more) break;
      // Skipped before it is counted, so the message speaks of paths really tried: of 5 rows with
      // one unusable path and 2 missing files it says "2 of 4".
      if (sample.column_type(0) != SQLITE_TEXT) continue;
      ++sampled;
      if (!path_readable(sample.get_text(0))) ++inaccessible;
    }
    if (inaccessible > 0) {
      errors.push_back(fmt::format("Directory '{}': {} of {} sampled files are inaccessible", name,
                                   inaccessible, sampled));
    }
  }
  // Must be settled before the answer is built, because `errors` is moved from there.
  const bool valid = errors.empty();
  // directory_count is the length of the id list, so repeated and unknown ids are included in it.
  return nlohmann::json{{"directory_count", ids.size()},
                        {"errors", std::move(errors)},
                        {"estimated_size", estimated_size},
                        {"image_count", image_count},
                        {"valid", valid}};
}

}  // namespace varnica::services::migration
