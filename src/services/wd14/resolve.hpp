// The first half of every tag-file run: the selected registered directories checked, their
// indexed media read, and the media grouped by the sidecar file they share. Changes nothing
// on disk or in a database. Blocking; called by the run under its lock.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/wd14/records.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace varnica::services::wd14 {

inline constexpr std::size_t kMaxDirectoryDatabases = 1000;
inline constexpr std::size_t kMaxMediaCandidates = 50000;

// Whether names in a real folder are told apart by case; the system's text when that cannot
// be found out.
using CaseProbe = std::function<Result<bool, std::string>(const std::filesystem::path& folder)>;
// Asks the file system (platform::folder_case_sensitive of the opened folder).
Result<bool, std::string> filesystem_case_probe(const std::filesystem::path& folder);

struct SidecarResolution {
  std::map<std::string, SidecarGroup> groups;  // by sidecar key, ascending
  std::uint64_t media_candidates = 0;
};

// The library of a selection: exactly "primary" is the primary library, any other text goes
// to the registry's lookup; NotFound "Library '{id}' not found or not mounted" otherwise.
AppResult<std::shared_ptr<db::Library>> selection_library(const db::LibraryRegistry& registry,
                                                          const std::string& library_id);

// Checks each selection in order (the first failure is the answer), reads at most
// kMaxMediaCandidates media and groups them; a problem of one media file or sidecar is only
// recorded in its group's errors.
AppResult<SidecarResolution> resolve_wd14_candidates(
    const db::LibraryRegistry& registry, const std::vector<DirectorySelection>& selections,
    const CaseProbe& case_probe = filesystem_case_probe);

}  // namespace varnica::services::wd14
