// Visiting the per-directory databases of a library one connection at a time, for the
// library-wide counts and maintenance jobs. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace varnica::services::library {

// [only] when given, else every watched folder of the library, by id (none when its record
// cannot be read). A database file that no folder owns is not among them.
std::vector<std::int64_t> walked_directory_ids(db::Library& library,
                                               std::optional<std::int64_t> only = std::nullopt);

// Calls `visit(id, connection)` for every id whose database exists and gives a connection;
// the others are left out silently. No database file is ever created. `visit` returns an
// AppResult<void>; its first error ends the walk and is returned.
template <class Visit>
AppResult<void> walk_directory_dbs(db::Library& library, const std::vector<std::int64_t>& ids,
                                   Visit&& visit) {
  for (std::int64_t id : ids) {
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    VARNICA_TRY_VOID(visit(id, conn->get()));
  }
  return {};
}

}  // namespace varnica::services::library
