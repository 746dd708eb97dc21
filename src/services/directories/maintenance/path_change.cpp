/*
 * Points a watched directory at another folder and rewrites its file records to match.
 * canonical_new_path turns the client's text into the canonical path of an existing folder;
 * apply_directory_path_change expects such a text and does not look at the disk for it. It
 * rewrites the file paths and the directory row, and only after the commit records the mount point
 * and renews the watch.
 */
#include "services/directories/maintenance/path_change.hpp"

#include "core/client_path.hpp"
#include "core/utf8.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/file_tracker.hpp"
#include "services/folder_store/maintenance_rows.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

// The closing slash keeps "/pics" from matching "/pics2/a.png"; the root stays "/" and does not
// become "//".
std::string folder_prefix(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path : path + "/";
}

nlohmann::json answer(std::int64_t directory_id, std::int64_t files_updated, std::string message,
                      const std::string& new_path, const std::string& old_path) {
  return nlohmann::json{{"directory_id", directory_id},
                        {"files_updated", files_updated},
                        {"message", std::move(message)},
                        {"new_path", new_path},
                        {"old_path", old_path}};
}

}  // namespace

AppResult<std::string> canonical_new_path(const std::string& new_path) {
  const auto requested = path_from_client(new_path);
  std::error_code ec;
  const fs::path canonical =
      !requested || new_path.empty() ? fs::path() : fs::canonical(*requested, ec);
  // `ec` stays clear when canonical was not called, so the first two conditions are tested again.
  if (!requested || new_path.empty() || ec) {
    return AppError::bad_request("New path does not exist: " + new_path);
  }
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return AppError::bad_request("New path is not a directory: " + new_path);
  }
  return utf8_lossy(canonical.native());
}

AppResult<nlohmann::json> apply_directory_path_change(const std::string& new_path,
                                                      const std::shared_ptr<db::Library>& library,
                                                      std::int64_t directory_id,
                                                      const RewatchDirectory& rewatch) {
  auto store = VARNICA_TRY(folder_store::FolderStore::open(*library, directory_id));
  // In the main database this is the store's own connection: the row and the file paths
  // then change in one transaction.
  db::Connection* main = VARNICA_TRY(store.main());
  // Read before any change: the old path is the prefix to replace and the value to restore if the
  // commit fails.
  const auto [old_path, recursive] = VARNICA_TRY(lookup_watched_folder(*main, directory_id));
  if (old_path == new_path) return answer(directory_id, 0, "Path unchanged", new_path, old_path);

  // Two directories must not share a path; this directory's own row is left out of the count.
  auto taken = main->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM watch_directories WHERE path = ?1 AND id != ?2", new_path,
      directory_id);
  if (taken && taken->value_or(0) > 0) {
    return AppError::bad_request("Another directory already uses this path");
  }

  db::Connection& conn = store.conn();
  // IMMEDIATE takes the write lock now, so a busy database fails here and not halfway through the
  // rewrite.
  VARNICA_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
  // From "/a/x" to "/b/y", a record "/a/x/1.png" becomes "/b/y/1.png".
  auto rewritten =
      folder_store::rewrite_path_prefix(store, folder_prefix(old_path), folder_prefix(new_path));
  if (!rewritten) {
    (void)conn.exec("ROLLBACK");
    return AppError(rewritten.error());
  }
  // When the store has a database of its own, `main` is another connection and this update takes
  // effect at once, outside the transaction. Running it after the rewrite means its failure can
  // still roll the file records back.
  auto moved =
      main->execute("UPDATE watch_directories SET path = ?1 WHERE id = ?2", new_path, directory_id);
  if (!moved) {
    (void)conn.exec("ROLLBACK");
    return AppError(moved.error());
  }
  // On a shared connection the rollback has already restored the row, and writing the old path
  // again changes nothing.
  if (auto committed = conn.exec("COMMIT"); !committed) {
    (void)conn.exec("ROLLBACK");
    // Put the row back so that a retry rewrites the file records instead of answering
    // "Path unchanged" over stale ones.
    (void)main->execute("UPDATE watch_directories SET path = ?1 WHERE id = ?2", old_path,
                        directory_id);
    return AppError(committed.error());
  }

  // Held back until the commit, so that neither the mount point nor the watch follows a path that
  // was rolled back.
  services::record_mount_point(*main, directory_id, new_path);
  if (rewatch) rewatch(library, directory_id, new_path, recursive);
  return answer(directory_id, *rewritten,
                fmt::format("Path updated, {} file references updated", *rewritten), new_path,
                old_path);
}

}  // namespace varnica::services::directories::maintenance
