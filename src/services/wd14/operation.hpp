// One tag-file run over the selected directories: the request's checks, the process-wide run
// lock, the resolution into sidecar groups, each group imported, absorbed or exported, and
// the counted, ordered answer. Blocking; the caller runs it on a thread of its own.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/wd14/records.hpp"
#include "services/wd14/resolve.hpp"

#include <vector>

namespace varnica::services::wd14 {

inline constexpr std::size_t kMaxSelections = 100;

struct Wd14Request {
  std::vector<DirectorySelection> directories;
  bool overwrite = false;
};

// The whole run; a request-level refusal or a resolution failure changes nothing, and once
// the groups are known every failure is one result of the answer.
AppResult<Wd14Summary> run_wd14_operation(const db::LibraryRegistry& registry,
                                          const Wd14Request& request, Wd14Operation operation,
                                          const CaseProbe& case_probe = filesystem_case_probe);

}  // namespace varnica::services::wd14
