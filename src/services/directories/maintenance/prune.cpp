/*
 * Pruning runs in two passes: the paths to prune are read from the folder's store and their files
 * moved one by one, then the records of the files dealt with are forgotten. A file whose move
 * fails keeps its record and is only counted as failed. The target is the given folder, or one
 * inside the watched directory when none is given. prune_directory runs neither requested_dumpster
 * nor check_dumpster_folder itself, so a caller holding a folder from a request calls those two
 * first, in that order.
 */
#include "services/directories/maintenance/prune.hpp"

#include "core/client_path.hpp"
#include "core/log.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/directories/maintenance/file_move.hpp"
#include "services/directories/record.hpp"
#include "services/file_tracker.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/folder_store/maintenance_rows.hpp"

#include <fmt/format.h>

#include <system_error>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// Where a recorded file goes: its place below the watched folder, reproduced in the dumpster;
// only its name when it lies elsewhere (or its relative path would climb out).
fs::path destination_of(const fs::path& file, const fs::path& root, const fs::path& dumpster) {
  // With root /pics and dumpster /d, /pics/a/b.png goes to /d/a/b.png, while /other/b.png goes to
  // /d/b.png. The break must follow the reset at once, because the loop's iterators point into the
  // path that the reset destroys.
  auto rest = relative_below(file, root);
  if (rest) {
    for (const auto& part : *rest) {
      if (part == "..") rest.reset();
      if (!rest) break;
    }
  }
  return dumpster / (rest ? *rest : file.filename());
}

// The folder need not exist yet, so weakly_canonical resolves links in the part that does exist
// and normalises the rest. If that fails, the path is normalised as text alone.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : canonical;
}

}  // namespace

AppResult<std::optional<fs::path>> requested_dumpster(
    const std::optional<std::string>& dumpster_path, const db::Library& library,
    std::int64_t directory_id) {
  if (!dumpster_path || is_blank(*dumpster_path)) return std::optional<fs::path>();
  const auto base = path_from_client(*dumpster_path);
  if (!base) return AppError::bad_request(std::string(services::kDirectoryPathMissing));
  // The library's uuid and the directory id keep directories that share one dumpster apart: /d for
  // directory 7 becomes /d, then the uuid, then 7.
  return std::optional<fs::path>(*base / library.uuid / std::to_string(directory_id));
}

AppResult<void> check_dumpster_folder(const fs::path& folder,
                                      const std::vector<fs::path>& protected_folders) {
  if (!folder.is_absolute()) return AppError::bad_request("Dumpster path must be an absolute path");
  const fs::path target = comparable(folder);
  for (const auto& p : protected_folders) {
    // Both sides are resolved in the same way, so a guarded folder that is spelled through a link
    // still matches its real location.
    const fs::path guarded = comparable(p);
    if (target == guarded || relative_below(target, guarded)) {
      return AppError::bad_request(
          "Dumpster path must not lie inside the data directory, the front-end folder or a "
          "library folder");
    }
  }
  return {};
}

AppResult<nlohmann::json> prune_directory(const std::optional<fs::path>& dumpster,
                                          db::Library& library, std::int64_t directory_id) {
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  db::Connection& main = *VARNICA_TRY(store.main());
  const std::string root_text = VARNICA_TRY(lookup_directory_path(main, directory_id));
  log_info(kLogTarget, "[Prune] Directory path: " + root_text);
  // A file of an absent drive cannot be read, and an unreadable file counts as pruned.
  VARNICA_TRY(services::require_folder_online(main, directory_id));
  const fs::path root(root_text);
  const fs::path folder = dumpster ? *dumpster : root / kDumpsterFolderName;

  // The counts serve the log line only; a failed read logs zeros and does not stop the prune.
  const auto read = store.counts();
  const auto counts = read ? *read : folder_store::FolderCounts{};
  log_info(kLogTarget,
           fmt::format("[Prune] DB stats: total_images={}, favorited={}, to_prune={}",
                       counts.images, counts.favorited, counts.images - counts.favorited));

  const auto paths = VARNICA_TRY(folder_store::unfavoured_file_paths(store));
  std::int64_t moved = 0, failed = 0;
  std::vector<std::string> pruned;
  for (const auto& path : paths) {
    const fs::path file(path);
    // An unreadable file skips the move but still reaches the push below, so "moved" can be higher
    // than the number of files that entered the dumpster.
    if (metadata_readable(file)) {
      const fs::path destination = destination_of(file, root, folder);
      std::error_code ec;
      fs::create_directories(destination.parent_path(), ec);
      if (ec) {
        log_warn(kLogTarget, "[Prune] Failed to create dumpster dir: " + ec.message());
        ++failed;
        continue;
      }
      const MoveOutcome outcome = move_without_replacing(file, destination);
      if (!outcome.destination) {
        // The warning names the rename's failure; the copy's own failure goes to the debug log.
        log_warn(kLogTarget,
                 fmt::format("[Prune] Failed to move {}: {}", path,
                             outcome.rename_error.empty() ? outcome.fallback_error
                                                          : outcome.rename_error));
        // When the fallback error is the only one, the warning above has already shown it; this
        // line adds it only when both errors are set.
        if (!outcome.fallback_error.empty() && !outcome.rename_error.empty()) {
          log_debug(kLogTarget,
                    fmt::format("[Prune] {} {}: {}",
                                outcome.copy_kept ? "Copy kept, source not removed for"
                                                  : "Copy failed for",
                                path, outcome.fallback_error));
        }
        ++failed;
        continue;
      }
    }
    pruned.push_back(path);
    ++moved;
  }

  // The files already sit in the dumpster; a record that cannot be forgotten now is found
  // gone by the next verification or repair.
  for (const auto& path : pruned) (void)folder_store::forget_path(store, path);
  // Each path raised exactly one of the two counters, so "failed" and "moved" add up to the number
  // of paths read.
  return nlohmann::json{{"directory_id", directory_id},
                        {"dumpster_path", path_text(folder)},
                        {"failed", failed},
                        {"moved", moved}};
}

}  // namespace varnica::services::directories::maintenance
