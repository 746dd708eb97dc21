/*
 * Turns the chosen directories into groups of media that share one sidecar.
 * resolve_wd14_candidates first has read_directory check each selection and append its media to a
 * single list, so a bad selection ends the call before any grouping. It then works out, per media
 * file, the real parent folder, that folder's case behaviour and a key, and puts the media into
 * the group of that key. From there on a problem no longer stops the call but is written into the
 * group's errors.
 */
#include "services/wd14/resolve.hpp"

#include "core/errno_text.hpp"
#include "core/utf8.hpp"
#include "platform/folder_case.hpp"
#include "platform/unique_fd.hpp"
#include "services/folder_store/library_rows.hpp"
#include "services/wd14/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

namespace varnica::services::wd14 {
namespace fs = std::filesystem;
namespace {

struct MediaCandidate {
  std::string library_id;
  std::int64_t directory_id = 0;
  fs::path registered_root;
  std::int64_t image_id = 0;
  fs::path original_path;
};

// Reads one selection's media into `out`, after the checks of its directory.
AppResult<void> read_directory(const db::LibraryRegistry& registry,
                               const DirectorySelection& selection,
                               std::vector<MediaCandidate>& out) {
  const std::string& lib_id = selection.library_id;
  const std::int64_t dir_id = selection.directory_id;
  const auto library = VARNICA_TRY(selection_library(registry, lib_id));
  const auto folders = VARNICA_TRY(folder_store::list_folders(*library));
  // Each tag import recounts every database of the library while holding all of them.
  if (folder_store::own_database_count(folders) > kMaxDirectoryDatabases) {
    return AppError::bad_request(fmt::format("Library {} exceeds the {}-directory WD14 limit",
                                             lib_id, kMaxDirectoryDatabases));
  }
  const auto folder =
      std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.id == dir_id; });
  if (folder == folders.end()) {
    return AppError::not_found(
        fmt::format("Registered directory not found for {}:{}", lib_id, dir_id));
  }
  // Links in the registered path are resolved here because check_media compares real paths with
  // it.
  auto root = real_path(folder->path);
  if (!root) return AppError::bad_request("Registered directory is inaccessible: " + root.error());
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return AppError::bad_request("Registered path is not a directory: " + path_text(*root));
  }
  auto store = VARNICA_TRY(folder_store::FolderStore::open_as(*library, dir_id, folder->storage));
  // The limit covers all selections together. One row more than still fits is asked for, so an
  // excess shows at once: with 49,990 media in `out`, 10 remain, 11 are requested, and 11 rows are
  // refused while 10 pass. The min keeps the unsigned subtraction from wrapping.
  const std::size_t remaining = kMaxMediaCandidates - std::min(out.size(), kMaxMediaCandidates);
  const auto rows =
      VARNICA_TRY(folder_store::sidecar_media(store, static_cast<std::int64_t>(remaining + 1)));
  if (rows.size() > remaining) {
    return AppError::bad_request(
        fmt::format("Operation exceeds the {}-media candidate limit", kMaxMediaCandidates));
  }
  for (const auto& [image_id, path] : rows)
    out.push_back({lib_id, dir_id, *root, image_id, fs::path(path)});
  return {};
}

// Whether `path` names something that is neither a folder nor a link (not following one).
bool exists_as_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// The stored answer of one probe. When there is an error, case_sensitive stays true, so names that
// differ only in case are kept apart.
struct FolderCase {
  bool case_sensitive = true;
  std::optional<std::string> error;
};

// The media checks; the first failure's text, or nothing. Sets the target's media_path.
std::optional<std::string> check_media(const MediaCandidate& c, MediaTarget& target) {
  // Set before the checks so that a failing target still reports a path; the real path replaces it
  // once all checks have passed.
  target.media_path = path_text(c.original_path);
  auto canonical = real_path(c.original_path);
  if (!canonical) return "Media path is inaccessible: " + canonical.error();
  // Tested on the resolved path, so a link inside the directory that leads out of it is refused.
  if (!path_inside(*canonical, c.registered_root))
    return std::string("Media path escapes the registered directory");
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return std::string("Media path is not a regular file");
  }
  target.media_path = path_text(*canonical);
  return std::nullopt;
}

}  // namespace

Result<bool, std::string> filesystem_case_probe(const fs::path& folder) {
  platform::UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return errno_text(errno);
  return platform::folder_case_sensitive(fd.fd);
}

AppResult<std::shared_ptr<db::Library>> selection_library(const db::LibraryRegistry& registry,
                                                          const std::string& library_id) {
  auto library =
      library_id == db::kPrimaryLibraryId ? registry.primary() : registry.get_library(library_id);
  if (!library) return AppError::not_found(db::library_not_found_message(library_id));
  return library;
}

AppResult<SidecarResolution> resolve_wd14_candidates(
    const db::LibraryRegistry& registry, const std::vector<DirectorySelection>& selections,
    const CaseProbe& case_probe) {
  std::vector<MediaCandidate> candidates;
  for (const auto& selection : selections)
    VARNICA_TRY_VOID(read_directory(registry, selection, candidates));

  SidecarResolution out;
  // Counted before grouping, so two media that share one sidecar count as two.
  out.media_candidates = candidates.size();
  std::map<fs::path, FolderCase> folders;  // the case behaviour of each real folder, asked once
  for (const auto& c : candidates) {
    const fs::path derived = derived_sidecar_path(c.original_path);
    std::optional<fs::path> parent;
    if (derived.has_parent_path()) {
      // Resolving just the parent also works for a sidecar that does not exist yet, and gives a
      // folder reached through different links one cache entry.
      if (auto resolved = real_path(derived.parent_path())) parent = std::move(*resolved);
    }
    std::optional<std::string> sidecar_error;
    bool case_sensitive = true;
    if (!parent) {
      sidecar_error = "Cannot resolve sidecar parent for " + path_text(derived);
    } else {
      auto found = folders.find(*parent);
      if (found == folders.end()) {
        FolderCase fc;
        if (auto probed = case_probe(*parent)) {
          fc.case_sensitive = *probed;
        } else {
          fc.error = "Cannot determine filesystem case behavior for " + path_text(*parent) + ": " +
                     probed.error();
        }
        // Failures are stored too: the probe is not repeated, and each media file of that folder
        // gets the same error.
        found = folders.emplace(*parent, std::move(fc)).first;
      }
      case_sensitive = found->second.case_sensitive;
      if (found->second.error) sidecar_error = found->second.error;
    }
    fs::path key_path = derived;
    // An existing file is keyed by its own real path, a missing one by its real parent plus its
    // name. A link is not followed: it goes the second way and is keyed by its own name, not by
    // its target.
    if (exists_as_file(derived)) {
      if (auto resolved = real_path(derived)) {
        key_path = std::move(*resolved);
      } else {
        sidecar_error =
            "Cannot resolve existing sidecar " + path_text(derived) + ": " + resolved.error();
      }
    } else if (parent && derived.has_filename()) {
      key_path = *parent / derived.filename();
    }

    MediaTarget target{c.library_id, c.directory_id, c.image_id, {}, c.registered_root};
    const auto media_error = check_media(c, target);

    // The flag is true just for folders that ignore case, so that A.txt and a.txt can meet in one
    // group there.
    const std::string key = sidecar_key(key_path, !case_sensitive);
    auto [it, created] = out.groups.try_emplace(key);
    SidecarGroup& group = it->second;
    // A new group has an empty path and takes the first one offered. After that the smaller path
    // wins, compared without the case flag, so the choice does not depend on the order of the
    // selections.
    if (created || sidecar_key(derived, false) < sidecar_key(group.sidecar_path, false)) {
      group.sidecar_path = derived;
    }
    // The target joins even when its checks failed, so the group still lists it next to the error.
    group.targets.push_back(std::move(target));
    if (sidecar_error) group.errors.push_back(*sidecar_error);
    if (media_error) {
      group.errors.push_back(fmt::format("Media target {}:{}:{} failed validation: {}",
                                         c.library_id, c.directory_id, c.image_id, *media_error));
    }
  }
  return out;
}

}  // namespace varnica::services::wd14
