// Visiting the per-directory databases of a library one connection at a time, for the
// library-wide counts and maintenance jobs. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace varnica::services::library {

// [only] when given, else every watched folder of the library, by id (none when its record
// cannot be read). A database file that no folder owns is not among them.
std::vector<std::int64_t> walked_directory_ids(db::Library& library,
                                               std::optional<std::int64_t> only = std::nullopt);

// Calls `visit(id, connection)` for every id of a folder that keeps a database of its own and
// gives a connection; the others (a folder kept in the main database, an id the library does
// not watch, a database that cannot be opened) are left out silently. The first error of
// `visit` ends the walk and is returned.
using DirectoryDbVisit = std::function<AppResult<void>(std::int64_t, db::Connection&)>;
AppResult<void> walk_directory_dbs(db::Library& library, const std::vector<std::int64_t>& ids,
                                   const DirectoryDbVisit& visit);

}  // namespace varnica::services::library
