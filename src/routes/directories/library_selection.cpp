#include "routes/directories/library_selection.hpp"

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

}  // namespace varnica::routes::directories
