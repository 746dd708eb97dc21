// What every directory route shares: the optional `library_id` query parameter, turning it
// into an open library, and whether the client may see a directory of that library. Called from route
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
#include <vector>

namespace varnica::routes::directories {

using namespace services::directories;

// The `library_id` query parameter (absent: nullopt); a second one is refused with 400
// "Failed to deserialize query string: duplicate field `library_id`".
http::Read<std::optional<std::string>> read_library_query(const http::Request& request);

// The open library that `library_id` names: absent or exactly "primary" is the primary
// library, any other text a library uuid. NotFound "Library '{id}' not found or not mounted".
AppResult<std::shared_ptr<db::Library>> resolve_request_library(
    const app::AppState& state, const std::optional<std::string>& library_id);

// NotFound "Directory not found", the answer of an unknown directory, when the directory's
// row exists but the client's zone under the family lock may not see it; a route that reads
// or changes one directory calls it before touching anything. A missing row passes: the
// route answers it as it does for everyone.
AppResult<void> require_visible_directory(const http::Request& request,
                                          const app::AppState& state, db::Library& library,
                                          std::int64_t directory_id);

// The ids of `ids` the client may see, in their order; for the bulk routes, which treat
// the others as unknown.
AppResult<std::vector<std::int64_t>> visible_directory_ids_of(const http::Request& request,
                                                              const app::AppState& state,
                                                              db::Library& library,
                                                              const std::vector<std::int64_t>& ids);

// The ids of the children of the parent `parent_path` the client may see; nullopt for a
// client that sees every folder.
AppResult<std::optional<std::vector<std::int64_t>>> visible_children_of(
    const http::Request& request, const app::AppState& state, db::Library& library,
    const std::string& parent_path);

}  // namespace varnica::routes::directories
