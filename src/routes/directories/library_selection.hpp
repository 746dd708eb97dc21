// What every directory route shares: the optional `library_id` query parameter, turning it
// into an open library, and looking a directory up in that library. Called from route
// handlers on the blocking pool; safe from any thread.
#pragma once
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "http/readers.hpp"
#include "services/directories/record.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varnica::routes::directories {

using namespace services::directories;

// The `library_id` query parameter (absent: nullopt); a second one is refused with 400
// "Failed to deserialize query string: duplicate field `library_id`".
http::Read<std::optional<std::string>> read_library_query(const http::Request& request);

// The open library that `library_id` names: absent or exactly "primary" is the primary
// library, any other text a library uuid. NotFound "Library '{id}' not found or not mounted".
AppResult<std::shared_ptr<db::Library>> resolve_request_library(
    const app::AppState& state, const std::optional<std::string>& library_id);

}  // namespace varnica::routes::directories
