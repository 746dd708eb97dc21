// The file-row reads of the single-directory repair, on a connection of a directory
// database that the caller holds. Blocking; any thread.
#pragma once
#include "core/result.hpp"
#include "db/sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::directories {

// The number of other file rows (id != row_id) that hold `path`.
Result<std::int64_t> count_path_conflicts(db::Connection& conn, const std::string& path,
                                          std::int64_t row_id);
// The number of other file rows (id != row_id) of the image.
Result<std::int64_t> count_other_file_refs(db::Connection& conn, std::int64_t image_id,
                                           std::int64_t row_id);

struct RepairFileRow {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::string original_path;
  std::optional<std::string> curation_discarded_at;
};

// Every readable file row; rows of other column types are skipped, a failing query ends
// the list.
std::vector<RepairFileRow> repair_file_rows(db::Connection& conn);

}  // namespace varnica::services::directories
