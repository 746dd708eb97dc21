// PATCH /api/directories/{directory_id}.
#include "routes/directories/library_selection.hpp"
#include "routes/directories/routes.hpp"
#include "services/directories/store.hpp"

#include <algorithm>
#include <vector>

namespace varnica::routes::directories {

// Applies a partial update: the body is read in full before the library is resolved, so a
// malformed field is refused before anything is changed.
AppResult<http::Response> update_directory(const http::Request& request, app::AppState& state,
                                           const Services& services) {
  const auto directory_id = VARNICA_TRY(http::path_i64(request, "directory_id"));
  const auto library_id = VARNICA_TRY(read_library_query(request));
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto name = VARNICA_TRY(body.optional_text("name"));
  // Holds only the flags present in the body, so {"enabled": false} gives one pair and an absent
  // flag is not mistaken for false.
  std::vector<std::pair<std::string_view, bool>> flags;
  for (const auto key : kDirectoryFlagKeys) {
    if (const auto value = VARNICA_TRY(body.optional_boolean(key))) flags.emplace_back(key, *value);
  }
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  VARNICA_TRY_VOID(require_visible_directory(request, state, *library, directory_id));
  // Only these two flags call for a watcher refresh; a change of name alone does not.
  const bool refresh = std::any_of(flags.begin(), flags.end(), [](const auto& f) {
    return f.first == "enabled" || f.first == "recursive";
  });

  auto updated = update_directory_settings(*library, directory_id, name, flags);
  // The refresh runs before the result is checked, so it also happens when the update returned an
  // error.
  if (refresh) {
    if (auto watcher = services.current_watcher()) watcher->refresh();
  }
  if (!updated) return updated.error();
  return http::json_response({{"id", directory_id}, {"updated", true}});
}

}  // namespace varnica::routes::directories
