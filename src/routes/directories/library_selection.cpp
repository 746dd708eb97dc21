/*
 * Turns a request's library id into a library and decides which directories the client may see,
 * from the zone of its peer address and the family lock. A handler reads the id, resolves it, then
 * passes the library to the visibility checks. The bulk filter repeats the single-directory check
 * for each id, while the children filter hands zone and lock to the store. A localhost client with
 * the lock off skips the directory reads.
 */
#include "routes/directories/library_selection.hpp"

#include "services/directories/store.hpp"

namespace varnica::routes::directories {

http::Read<std::optional<std::string>> read_library_query(const http::Request& request) {
  return http::QueryReader(request).optional_text("library_id");
}

AppResult<std::shared_ptr<db::Library>> resolve_request_library(
    const app::AppState& state, const std::optional<std::string>& library_id) {
  if (!library_id || *library_id == db::kPrimaryLibraryId) return state.libraries.primary();
  auto library = state.libraries.get_library(*library_id);
  if (!library) return AppError::not_found(db::library_not_found_message(*library_id));
  return library;
}

namespace {

// The machine's own user sees everything while the lock is off: no read needed.
bool sees_everything(services::access::ClientZone zone, bool locked) {
  return zone == services::access::ClientZone::Localhost && !locked;
}

}  // namespace

AppResult<void> require_visible_directory(const http::Request& request,
                                          const app::AppState& state, db::Library& library,
                                          std::int64_t directory_id) {
  const auto zone = services::access::classify_client_zone(request.peer_ip);
  const bool locked = state.family_mode_locked.load();
  if (sees_everything(zone, locked)) return {};
  auto row = read_directory_detail(library, directory_id);
  if (!row) {
    // Only a missing row passes here. Any other read error goes back to the caller, so a failed
    // read is not taken for permission.
    if (row.error().kind() == AppError::Kind::NotFound) return {};
    return row.error();
  }
  if (!is_directory_visible(row->visibility, zone, locked)) {
    return AppError::not_found(std::string(kDirectoryNotFound));
  }
  return {};
}

AppResult<std::vector<std::int64_t>> visible_directory_ids_of(
    const http::Request& request, const app::AppState& state, db::Library& library,
    const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> visible;
  // Ids without a row stay in the result, because the check passes them, and duplicates stay too.
  // The first error other than NotFound discards the whole list.
  for (const std::int64_t id : ids) {
    auto allowed = require_visible_directory(request, state, library, id);
    if (allowed) {
      visible.push_back(id);
    } else if (allowed.error().kind() != AppError::Kind::NotFound) {
      return allowed.error();
    }
  }
  return visible;
}

AppResult<std::optional<std::vector<std::int64_t>>> visible_children_of(
    const http::Request& request, const app::AppState& state, db::Library& library,
    const std::string& parent_path) {
  const auto zone = services::access::classify_client_zone(request.peer_ip);
  const bool locked = state.family_mode_locked.load();
  // Nullopt means no restriction, whereas an empty list means that no child is visible; callers
  // must keep the two apart.
  if (sees_everything(zone, locked)) return std::nullopt;
  return VARNICA_TRY(visible_parent_children(library, parent_path, zone, locked));
}

}  // namespace varnica::routes::directories
