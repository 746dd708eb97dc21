// POST /api/directories and POST /api/directories/add-parent.
#include "app/asset_grants.hpp"
#include "core/client_path.hpp"
#include "core/utf8.hpp"
#include "routes/directories/body.hpp"
#include "routes/directories/library_selection.hpp"
#include "routes/directories/routes.hpp"
#include "services/directories/create.hpp"
#include "services/directories/store.hpp"
#include "services/parent_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

namespace varnica::routes::directories {
namespace fs = std::filesystem;
namespace {

// The scan options of a request. These defaults repeat the fallbacks in read_flags, so change both
// together.
struct FolderFlags {
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
};

// A flag left out takes its default, but a null or non-boolean one refuses the request through
// flag_or.
http::Read<FolderFlags> read_flags(const http::JsonFields& body) {
  FolderFlags flags;
  flags.recursive = VARNICA_TRY(flag_or(body, "recursive", true));
  flags.auto_tag = VARNICA_TRY(flag_or(body, "auto_tag", true));
  flags.auto_age_detect = VARNICA_TRY(flag_or(body, "auto_age_detect", false));
  return flags;
}

// The canonical form of the folder a request names, or the refusal quoting the path as sent.
AppResult<fs::path> canonical_folder(const std::string& sent, const std::string& not_a_folder) {
  const auto requested = path_from_client(sent);
  if (!requested || sent.empty()) return AppError::bad_request("Path does not exist: " + sent);
  std::error_code ec;
  // Resolves links, "." and ".." and fails if the path does not exist. Later duplicate checks
  // compare path text, so they rely on one folder having one spelling.
  const fs::path canonical = fs::canonical(*requested, ec);
  if (ec) return AppError::bad_request("Path does not exist: " + sent);
  const auto status = fs::status(canonical, ec);
  if (ec || !fs::is_directory(status)) return AppError::bad_request(not_a_folder);
  return canonical;
}

}  // namespace

// Everything that can refuse the request runs before the directory is created; watching and the
// asset grant follow, because they need the stored id or a directory that really was added.
AppResult<http::Response> add_directory(const http::Request& request, app::AppState& state,
                                        const Services& services) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto sent = VARNICA_TRY(body.text("path"));
  const auto given_name = VARNICA_TRY(body.optional_text("name"));
  const auto flags = VARNICA_TRY(read_flags(body));
  const auto library_id = VARNICA_TRY(body.optional_text("library_id"));

  const fs::path canonical =
      VARNICA_TRY(canonical_folder(sent, "Path is not a directory: " + sent));
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  NewDirectory directory;
  directory.path = path_text(canonical);
  const std::string own_name = canonical.filename().native();
  // A given name wins, then the folder's own name. "/mnt/photos" gives "photos"; the root "/" has
  // an empty filename and becomes "Unknown", as does a name that is not valid UTF-8, which JSON
  // text cannot carry.
  directory.name = given_name                                       ? *given_name
                   : (!own_name.empty() && is_valid_utf8(own_name)) ? own_name
                                                                    : std::string("Unknown");
  directory.recursive = flags.recursive;
  directory.auto_tag = flags.auto_tag;
  directory.auto_age_detect = flags.auto_age_detect;
  // Looks through all libraries, not just the chosen one, so a folder cannot be added again under
  // another library.
  if (varnica::services::is_path_watched(state.libraries.all_libraries(), directory.path)) {
    return AppError::bad_request("Directory already added");
  }

  // Checked before creation, so a missing queue does not leave a directory whose first scan cannot
  // be queued.
  VARNICA_TRY_VOID(require_task_queue(services));
  // One directory goes in, so front() is its id.
  const std::int64_t id =
      VARNICA_TRY(create_watched_directories(*library, {directory}, services)).front();
  // Without a running watcher the directory is still added; only live watching is left out.
  if (auto watcher = services.current_watcher()) {
    watcher->watch(id, directory.path, directory.recursive, library);
  }
  app::allow_asset_directory(state, directory.path);
  return http::json_response({{"id", id},
                              {"message", "Directory added, initial scan queued"},
                              {"name", directory.name},
                              {"path", directory.path}});
}

// Adds each direct subfolder as a directory of its own and registers the parent with the watcher.
// Subfolders already watched are reported as skipped and do not fail the request.
AppResult<http::Response> add_parent_directory(const http::Request& request, app::AppState& state,
                                               const Services& services) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto sent = VARNICA_TRY(body.text("path"));
  const auto flags = VARNICA_TRY(read_flags(body));
  const auto library_id = VARNICA_TRY(body.optional_text("library_id"));

  const fs::path canonical = VARNICA_TRY(canonical_folder(sent, "Path is not a directory"));
  std::error_code ec;
  fs::directory_iterator listing(canonical, ec);
  if (ec) return AppError::internal("Failed to read directory: " + ec.message());
  std::vector<fs::path> subfolders;
  // increment(ec) reports errors instead of throwing; one part way ends the listing and keeps the
  // subfolders found so far.
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) break;
    const fs::path child = canonical / listing->path().filename();
    std::error_code status_ec;
    // fs::status follows links, so a link to a folder counts as a subfolder, while a broken link
    // is passed over.
    if (fs::is_directory(fs::status(child, status_ec)) && !status_ec) subfolders.push_back(child);
  }
  // Directory listings come in no fixed order. Sorting makes the result repeatable and decides
  // which of two entries for the same folder is kept.
  std::sort(subfolders.begin(), subfolders.end());
  if (subfolders.empty()) {
    return AppError::bad_request("No subdirectories found in the selected folder");
  }
  auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  const std::string parent_text = path_text(canonical);

  // Starts with the watched paths of all libraries and grows in the loop, so one insert catches
  // both old entries and repeats within this request.
  std::unordered_set<std::string> seen = watched_paths(state.libraries.all_libraries());

  VARNICA_TRY_VOID(require_task_queue(services));
  nlohmann::json added = nlohmann::json::array();
  nlohmann::json skipped = nlohmann::json::array();
  std::vector<NewDirectory> children;
  for (const auto& listed : subfolders) {
    std::error_code canon_ec;
    const fs::path resolved = fs::canonical(listed, canon_ec);
    NewDirectory directory;
    // If the path cannot be resolved, the listed path is used, which already lies under the
    // canonical parent.
    directory.path = path_text(canon_ec ? listed : resolved);
    // A link to a sibling resolves to a path met earlier in this loop: skipped, not a
    // unique-path failure half-way through the request.
    if (!seen.insert(directory.path).second) {
      skipped.push_back(directory.path);
      continue;
    }
    // The name comes from the entry as listed, not from a link's target. If "a" links to its
    // sibling "b", "a" sorts first and is added with b's path under the name "a"; "b" is then
    // skipped.
    const std::string own_name = listed.filename().native();
    directory.name = is_valid_utf8(own_name) ? own_name : std::string("Unknown");
    directory.recursive = flags.recursive;
    directory.auto_tag = flags.auto_tag;
    directory.auto_age_detect = flags.auto_age_detect;
    directory.parent_path = parent_text;
    children.push_back(std::move(directory));
  }
  const auto ids = VARNICA_TRY(create_watched_directories(*library, children, services));
  std::vector<std::pair<std::int64_t, std::string>> created;
  // Relies on the ids coming back in the order of `children`, one for each.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    added.push_back({{"id", ids[i]}, {"name", children[i].name}, {"path", children[i].path}});
    created.emplace_back(ids[i], children[i].path);
  }

  // Done before the watcher block, because the library lookup there can return early.
  for (const auto& [id, path] : created) app::allow_asset_directory(state, path);
  if (auto watcher = services.current_watcher()) {
    library = VARNICA_TRY(resolve_request_library(state, library_id));
    for (const auto& [id, path] : created) watcher->watch(id, path, flags.recursive, library);
    // Runs even when every subfolder was skipped, so the parent is registered in that case too.
    watcher->register_parent(parent_text, ParentRegistration{flags.recursive, flags.auto_tag,
                                                             flags.auto_age_detect, library});
  }
  // Must be built before the arrays are moved into the answer. Five subfolders of which two are
  // watched give "Added 3 directories, skipped 2 existing".
  const std::string message =
      fmt::format("Added {} directories, skipped {} existing", added.size(), skipped.size());
  return http::json_response(
      {{"added", std::move(added)}, {"message", message}, {"skipped", std::move(skipped)}});
}

}  // namespace varnica::routes::directories
