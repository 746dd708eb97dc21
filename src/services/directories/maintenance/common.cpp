/*
 * Gives the maintenance operations their main database connection, the lookup of a watched folder
 * and tests of where a path lies. The path tests compare whole components, not text, so "/a/bc" is
 * not below "/a/b". They work on the paths as written, without resolving links or "..".
 */
#include "services/directories/maintenance/common.hpp"

#include "core/utf8.hpp"

#include <sys/stat.h>

#include <vector>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

// The components of a path without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

AppResult<db::PooledConnection> main_connection(db::Library& library) {
  auto conn = library.pool->get();
  if (!conn) return AppError::internal("Connection pool error: " + conn.error().message);
  return std::move(*conn);
}

AppResult<WatchedFolder> lookup_watched_folder(db::Connection& main_db, std::int64_t directory_id) {
  auto st = main_db.prepare("SELECT path, recursive FROM watch_directories WHERE id = ?1");
  if (!st) return AppError::not_found("Directory not found");
  st->bind(1, directory_id);
  auto found = st->step();
  if (!found || !*found || st->is_null(0)) return AppError::not_found("Directory not found");
  return WatchedFolder{st->get_text(0), st->get_int64(1) != 0};
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> relative_below(const fs::path& path, const fs::path& base) {
  const auto p = components(path);
  const auto b = components(base);
  // Equal lengths are refused too, so a path is never below itself; this also keeps p[i] in range
  // in the loop.
  if (p.size() <= b.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = b.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

bool lies_in_dumpster(const fs::path& path, const fs::path& base) {
  const auto rest = relative_below(path, base);
  if (!rest) return false;
  // parent_path drops the file's own name, so a file called "dumpster" does not count. For base
  // "/p" and "/p/a/dumpster/x.png" the folders tested are "a" and "dumpster".
  const auto folders = components(rest->parent_path());
  for (const auto& folder : folders) {
    if (folder == kDumpsterFolderName) return true;
  }
  return false;
}

}  // namespace varnica::services::directories::maintenance
