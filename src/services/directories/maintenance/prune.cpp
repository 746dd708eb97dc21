#include "services/directories/maintenance/prune.hpp"

#include "core/client_path.hpp"
#include "core/log.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/directories/maintenance/file_move.hpp"
#include "services/directories/record.hpp"
#include "services/file_tracker.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <system_error>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

struct PruneRow {
  std::int64_t image_id;
  std::optional<std::string> file_hash;
  std::int64_t file_id;
  std::string path;
};

bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// Where a recorded file goes: its place below the watched folder, reproduced in the dumpster;
// only its name when it lies elsewhere (or its relative path would climb out).
fs::path destination_of(const fs::path& file, const fs::path& root, const fs::path& dumpster) {
  auto rest = relative_below(file, root);
  if (rest) {
    for (const auto& part : *rest) {
      if (part == "..") rest.reset();
      if (!rest) break;
    }
  }
  return dumpster / (rest ? *rest : file.filename());
}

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
  return std::optional<fs::path>(*base / library.uuid / std::to_string(directory_id));
}

AppResult<void> check_dumpster_folder(const fs::path& folder,
                                      const std::vector<fs::path>& protected_folders) {
  if (!folder.is_absolute()) return AppError::bad_request("Dumpster path must be an absolute path");
  const fs::path target = comparable(folder);
  for (const auto& p : protected_folders) {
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
  auto main = VARNICA_TRY(main_connection(library));
  const std::string root_text = VARNICA_TRY(lookup_directory_path(*main, directory_id));
  log_info(kLogTarget, "[Prune] Directory path: " + root_text);
  // A file of an absent drive cannot be read, and an unreadable file counts as pruned.
  VARNICA_TRY(services::require_folder_online(*main, directory_id));
  const fs::path root(root_text);
  const fs::path folder = dumpster ? *dumpster : root / kDumpsterFolderName;

  auto conn = VARNICA_TRY(directory_connection(library, directory_id));
  const auto total = conn->query_value<std::int64_t>("SELECT COUNT(*) FROM images");
  const auto favorited =
      conn->query_value<std::int64_t>("SELECT COUNT(*) FROM images WHERE is_favorite = 1");
  const std::int64_t n_total = total ? total->value_or(0) : 0;
  const std::int64_t n_favorited = favorited ? favorited->value_or(0) : 0;
  log_info(kLogTarget, fmt::format("[Prune] DB stats: total_images={}, favorited={}, to_prune={}",
                                   n_total, n_favorited, n_total - n_favorited));

  std::vector<PruneRow> rows;
  {
    auto st =
        VARNICA_TRY(conn->prepare("SELECT i.id, i.file_hash, f.id, f.original_path\n"
                                  "FROM images i\n"
                                  "JOIN image_files f ON f.image_id = i.id\n"
                                  "WHERE i.is_favorite = 0"));
    while (true) {
      auto more = st.step();
      if (!more || !*more) break;
      if (st.is_null(0) || st.is_null(2) || st.is_null(3)) continue;
      rows.push_back({st.get_int64(0), st.get_opt_text(1), st.get_int64(2), st.get_text(3)});
    }
  }

  std::int64_t moved = 0, failed = 0;
  std::vector<std::int64_t> pruned_files;
  std::set<std::int64_t> touched_images;
  std::map<std::int64_t, std::optional<std::string>> hashes;
  for (const PruneRow& row : rows) {
    const fs::path file(row.path);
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
        std::string reason = outcome.rename_error;
        if (!outcome.fallback_error.empty()) {
          reason +=
              (reason.empty() ? "" : "; ") +
              std::string(outcome.copy_kept ? "copy kept, source not removed: " : "copy failed: ") +
              outcome.fallback_error;
        }
        log_warn(kLogTarget, fmt::format("[Prune] Failed to move {}: {}", row.path, reason));
        ++failed;
        continue;
      }
    }
    pruned_files.push_back(row.file_id);
    touched_images.insert(row.image_id);
    hashes[row.image_id] = row.file_hash;
    ++moved;
  }

  // The files already sit in the dumpster; a record that cannot be deleted now is found gone
  // by the next verification or repair.
  for (const std::int64_t id : pruned_files) {
    (void)conn->execute("DELETE FROM image_files WHERE id = ?1", id);
  }
  for (const std::int64_t image_id : touched_images) {
    auto left = db::count_image_file_refs(*conn, image_id);
    if (left && *left > 0) continue;
    if (conn->execute("DELETE FROM images WHERE id = ?1", image_id)) {
      forget_thumbnail(library, directory_id, hashes[image_id]);
    }
  }
  return nlohmann::json{{"directory_id", directory_id},
                        {"dumpster_path", path_text(folder)},
                        {"failed", failed},
                        {"moved", moved}};
}

}  // namespace varnica::services::directories::maintenance
