/*
 * Runs the shared queries on a library's `watch_directories` table. The listing reads its rows
 * first, then asks where each folder's pictures are stored, and only after giving up the main
 * connection looks at the folders' own databases. The parent queries pass every row through
 * is_directory_visible, so hidden children affect neither ids, counts nor merged switches.
 * Failures are treated differently: some loops end or skip quietly, while the detail read and the
 * settings update report them.
 */
#include "services/directories/store.hpp"

#include "db/folder_storage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>

namespace varnica::services::directories {

namespace {

// "Directory database cannot be read: file is not a database", without the pool's own
// time-out wording, which says nothing here.
std::string directory_database_error_text(const Error& error) {
  std::string_view reason = error.message;
  const std::string prefix = std::string(db::kPoolTimeoutMessage) + ": ";
  // Cut only when the message begins with the time-out text and ": "; other messages are kept
  // whole.
  if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
  return "Directory database cannot be read: " + std::string(reason);
}

}  // namespace

AppResult<std::vector<DirectoryRow>> list_directory_rows(db::Library& library) {
  std::vector<DirectoryRow> rows;
  {
    auto conn = VARNICA_TRY(library.pool->get());
    // kCountColumns begins with its own comma, so the two lists join directly. Their order is what
    // read_directory_row relies on.
    auto st = VARNICA_TRY(conn->prepare(std::string("SELECT ") + std::string(kDetailColumns) +
                                        std::string(kCountColumns) + " FROM watch_directories"));
    for (;;) {
      auto more = st.step();
      if (!more || !*more) break;
      // A row with a column of the wrong type is left out, and the listing goes on with the next
      // one.
      if (auto row = read_directory_row(st, /*with_counts=*/true)) rows.push_back(std::move(*row));
    }
    // Drops the finished SELECT before the same connection is used for the storage lookups.
    st = db::Statement();
    for (auto& row : rows) {
      const auto storage = VARNICA_TRY(
          db::read_folder_storage(*conn, library.directory_dbs.directories_dir(), row.id));
      // An empty result also differs from MainDatabase, so such a row counts as having its own
      // database.
      row.own_database = storage != db::FolderStorage::MainDatabase;
    }
  }
  // Runs after the scope above has released the main connection, so it is not held while directory
  // pools are fetched.
  for (auto& row : rows) {
    if (!row.own_database) continue;
    auto pool = library.directory_dbs.get_existing_directory_pool(row.id);
    // If the pool cannot be had, its error is the reason; otherwise known_failure may still have
    // one for this id.
    const std::optional<Error> failure =
        pool ? library.directory_dbs.known_failure(row.id) : std::optional<Error>(pool.error());
    if (failure) row.database_error = directory_database_error_text(*failure);
  }
  return rows;
}

AppResult<DirectoryRow> read_directory_detail(db::Library& library, std::int64_t directory_id) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = VARNICA_TRY(conn->prepare(std::string("SELECT ") + std::string(kDetailColumns) +
                                      " FROM watch_directories WHERE id = ?1"));
  st.bind(1, directory_id);
  // A failed step returns its own error; only a step that finds no row becomes NotFound.
  if (!VARNICA_TRY(st.step())) return AppError::not_found(std::string(kDirectoryNotFound));
  return VARNICA_TRY(read_directory_row(st, /*with_counts=*/false));
}

namespace {

// The switch in column `col` of the current row: NULL reads as `fallback`; a value that is
// not an integer clears `readable`.
bool flag_column(const db::Statement& st, int col, bool fallback, bool& readable) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL) return fallback;
  if (type != SQLITE_INTEGER) readable = false;
  // `readable` is shared by the columns of a row and never set back to true here, so after one bad
  // column later non-NULL switches read false. The caller must drop the row.
  return readable && st.get_int64(col) != 0;
}

// The visibility switches in columns first..first+2 (public_access, family_safe, lan_visible).
Visibility visibility_columns(const db::Statement& st, int first, bool& readable) {
  // The values fill Visibility in its member order, which differs from the column order of
  // kDetailColumns; the queries using this must select the three switches in this order.
  return Visibility{flag_column(st, first, false, readable),
                    flag_column(st, first + 1, true, readable),
                    flag_column(st, first + 2, true, readable)};
}

}  // namespace

AppResult<std::vector<std::int64_t>> visible_parent_children(db::Library& library,
                                                             const std::string& path,
                                                             access::ClientZone zone,
                                                             bool locked) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = VARNICA_TRY(conn->prepare(
      "SELECT id, public_access, family_safe, lan_visible FROM watch_directories "
      "WHERE parent_path = ?1"));
  st.bind(1, path);
  std::vector<std::int64_t> ids;
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    // Starts from the type of the id, so a row with an unusable id is dropped just like one with a
    // bad switch.
    bool readable = st.column_type(0) == SQLITE_INTEGER;
    const Visibility v = visibility_columns(st, 1, readable);
    if (readable && is_directory_visible(v, zone, locked)) ids.push_back(st.get_int64(0));
  }
  return ids;
}

AppResult<std::vector<ParentGroup>> list_parent_groups(db::Library& library,
                                                       access::ClientZone zone, bool locked) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = VARNICA_TRY(conn->prepare(
      "SELECT parent_path, recursive, auto_tag, auto_age_detect, public_access, family_safe, "
      "lan_visible FROM watch_directories "
      "WHERE parent_path IS NOT NULL AND parent_path != '' ORDER BY parent_path"));
  std::map<std::string, ParentGroup> groups;  // std::string compares bytes, as SQLite's BINARY does
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    if (st.column_type(0) != SQLITE_TEXT) continue;
    bool readable = true;
    const bool recursive = flag_column(st, 1, false, readable);
    const bool auto_tag = flag_column(st, 2, false, readable);
    const bool auto_age = flag_column(st, 3, false, readable);
    const Visibility v = visibility_columns(st, 4, readable);
    // Must come before groups[...], which creates an entry on first use; otherwise a parent with
    // only hidden children would appear with a count of 0.
    if (!readable || !is_directory_visible(v, zone, locked)) continue;
    auto& g = groups[st.get_text(0)];
    ++g.child_count;
    // A switch is on for the group when at least one visible child has it on: children with
    // recursive 0 and 1 give true and a child_count of 2.
    g.recursive = g.recursive || recursive;
    g.auto_tag = g.auto_tag || auto_tag;
    g.auto_age_detect = g.auto_age_detect || auto_age;
  }
  std::vector<ParentGroup> out;
  // Walking the map gives the paths in byte order, so no further sort is needed.
  for (auto& [path, g] : groups) {
    g.path = path;
    out.push_back(std::move(g));
  }
  return out;
}

std::unordered_set<std::string> watched_paths(
    const std::vector<std::shared_ptr<db::Library>>& libraries) {
  std::unordered_set<std::string> seen;
  for (const auto& each : libraries) {
    auto conn = each->pool->get();
    if (!conn) continue;
    auto st = conn->get().prepare("SELECT path FROM watch_directories");
    if (!st) continue;
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      // A NULL path is passed over, and a path watched by two libraries is kept once.
      if (auto path = st->get_opt_text(0)) seen.insert(std::move(*path));
    }
  }
  return seen;
}

AppResult<void> update_directory_settings(
    db::Library& library, std::int64_t directory_id, const std::optional<std::string>& name,
    const std::vector<std::pair<std::string_view, bool>>& flags) {
  auto conn = VARNICA_TRY(library.pool->get());
  std::string items;
  // Column names cannot be bound as SQL parameters, so they are joined into the text while the
  // values stay as placeholders.
  auto add_item = [&items](std::string_view column) {
    if (!items.empty()) items += ", ";
    items += std::string(column) + " = ?";
  };
  if (name) add_item("name");
  for (const auto& [key, value] : flags) {
    // Column names are never taken from outside: only the known flag keys are written.
    if (std::find(kDirectoryFlagKeys.begin(), kDirectoryFlagKeys.end(), key) ==
        kDirectoryFlagKeys.end())
      return AppError::internal("Unknown directory setting: " + std::string(key));
    add_item(key);
  }
  if (items.empty()) return AppError::bad_request("No fields to update");

  auto st = VARNICA_TRY(conn->prepare("UPDATE watch_directories SET " + items + " WHERE id = ?"));
  // Values must be bound in the order the items were added. With a name and the flags enabled and
  // recursive, they take 1, 2 and 3, and the id takes 4.
  int index = 0;
  if (name) st.bind(++index, *name);
  for (const auto& [key, value] : flags) st.bind(++index, value);
  st.bind(++index, directory_id);
  VARNICA_TRY_VOID(st.run());
  // SQLite counts matched rows even when the new values equal the old, so 0 means there is no such
  // id. It must be read on this connection before another write.
  if (conn->changes() == 0) return AppError::not_found(std::string(kDirectoryNotFound));
  return {};
}

AppResult<std::pair<std::string, bool>> directory_scan_target(db::Library& library,
                                                              std::int64_t directory_id) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = conn->prepare("SELECT path, recursive FROM watch_directories WHERE id = ?1");
  if (!st) return AppError::not_found(std::string(kDirectoryNotFound));
  st->bind(1, directory_id);
  auto found = st->step();
  // A failed read, a missing row and a NULL path get the same answer, since none of them gives a
  // scan a folder to work on.
  if (!found || !*found || st->is_null(0)) {
    return AppError::not_found(std::string(kDirectoryNotFound));
  }
  return std::pair<std::string, bool>{st->get_text(0), st->get_int64(1) != 0};
}

}  // namespace varnica::services::directories
