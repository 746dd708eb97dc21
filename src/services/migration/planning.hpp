// What a storage migration would cover, read-only: the watched directories with what their
// own databases hold, and the validation of a planned migration or import. Blocking; run
// on the blocking pool. No directory database is ever created here.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <vector>

namespace varnica::services::migration {

// Whether any watched folder is recorded as keeping its pictures in a database of its own
// (the storage mode "per_directory"; else "main_db").
AppResult<bool> any_folder_in_own_database(db::Library& library);

// {"directories": [...]}: every watched directory in id order with its database's counts.
AppResult<nlohmann::json> list_migration_directories(db::Library& library);

enum class PlanKind {
  Full,       // every watched directory; the ids are ignored
  Selective,  // the ids as given
  Import,     // the ids as given, or every watched directory when none is
};

// The MigrationValidation answer of a planned job: {"directory_count", "errors",
// "estimated_size", "image_count", "valid"}. A migration samples up to five available files
// per directory; an import does not.
AppResult<nlohmann::json> validate_plan(db::Library& library, PlanKind kind,
                                        const std::vector<std::int64_t>& ids);

// The directory list of a start: the ids as given, or for a full migration (and an import
// without ids) every watched directory's id in the database's order.
AppResult<std::vector<std::int64_t>> plan_directory_ids(db::Library& library, PlanKind kind,
                                                        const std::vector<std::int64_t>& ids);

}  // namespace varnica::services::migration
