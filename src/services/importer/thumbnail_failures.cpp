/*
 * Both functions reduce the source file to its size and its modification time as RFC 3339 text,
 * and use that pair with the hash as the key of a row. A lookup needs all three to be equal, so a
 * changed size or time stops an old row from matching without anything being deleted.
 */
#include "services/importer/thumbnail_failures.hpp"

#include "services/importer/file_identity.hpp"

#include <optional>

namespace varnica::services::importer {
namespace {

struct FileVersion {
  std::int64_t size = 0;
  std::string modified;
};

// Gives nothing when the file cannot be examined or its time has no text form; the lookup then
// answers false and the recording writes no row.
std::optional<FileVersion> version_of(const std::string& source) {
  const auto stat = stat_file(source);
  if (!stat) return std::nullopt;
  const auto modified = file_time_to_rfc3339(stat->modified);
  if (!modified) return std::nullopt;
  return FileVersion{static_cast<std::int64_t>(stat->size), *modified};
}

}  // namespace

bool thumbnail_failed_before(db::Connection& conn, std::string_view file_hash,
                             const std::string& source) {
  const auto version = version_of(source);
  if (!version) return false;
  const auto found = conn.query_value<std::int64_t>(
      "SELECT 1 FROM thumbnail_failures WHERE file_hash = ?1 AND file_size = ?2 AND "
      "file_modified_at = ?3",
      std::string(file_hash), version->size, version->modified);
  return found && *found;
}

void remember_thumbnail_failure(db::Connection& conn, std::string_view file_hash,
                                const std::string& source) {
  if (is_video_file(source)) return;
  const auto version = version_of(source);
  if (!version) return;
  (void)conn.execute(
      "INSERT OR REPLACE INTO thumbnail_failures (file_hash, file_size, file_modified_at) "
      "VALUES (?1, ?2, ?3)",
      std::string(file_hash), version->size, version->modified);
}

}  // namespace varnica::services::importer
