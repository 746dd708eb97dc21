// Export of one sidecar group: the sidecar and its folder checked against every target's
// registered directory, the tag sets of the group's media read and compared, the names
// checked for the tag-text format, and the text written atomically. Blocking; runs inside a
// tag-file run, for groups without validation errors.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/wd14/records.hpp"

#include <set>
#include <string>

namespace varnica::services::wd14 {

inline constexpr std::size_t kMaxExportTags = 10000;
inline constexpr std::size_t kTagNamesPerQuery = 500;

// The names of the target's tags in byte order.
AppResult<std::set<std::string>> load_export_tag_set(const db::LibraryRegistry& registry,
                                                     const MediaTarget& target);

// The names joined by ", " and a line feed; nothing for no names.
std::string serialize_wd14_tags(const std::set<std::string>& tags);

// The result of exporting `group`; never fails the run.
SidecarResult export_sidecar_group(const db::LibraryRegistry& registry, const SidecarGroup& group,
                                   bool overwrite);

}  // namespace varnica::services::wd14
