/*
 * Builds thumbnail paths from checked hashes only, and sweeps leftover temporaries by matching
 * whole file names against two patterns that both yield the writer's process id.
 */
#include "services/importer/thumbnail_store.hpp"

#include <unistd.h>

#include <regex>

namespace varnica::services::importer {
namespace {

// The writer's process id is the first group.
const std::regex kImporterTemporary(R"(\.[0-9a-f]{16}\.webp\.([0-9]+)-[0-9]+\.tmp\.webp)");
// The "output-" part is a non-capturing group, so the process id stays group 1 with or without it:
// ".thumbnail-output-42-7.tmp.webp" gives 42.
const std::regex kImagesTemporary(R"(\.thumbnail-(?:output-)?([0-9]+)-[0-9]+\.tmp\.webp)");

}  // namespace

std::size_t remove_thumbnail_temporaries(const std::filesystem::path& thumbnails_dir) {
  namespace fs = std::filesystem;
  const std::string own_pid = std::to_string(::getpid());
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(thumbnails_dir, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // The match results hold iterators into this string, so it must stay a named local that
    // outlives their use below.
    const std::string name = it->path().filename().string();
    std::smatch match;
    if (!std::regex_match(name, match, kImporterTemporary) &&
        !std::regex_match(name, match, kImagesTemporary)) {
      continue;
    }
    if (match[1] == own_pid) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    std::error_code remove_ec;
    // A file that is already gone or cannot be removed is not counted, and the sweep goes on.
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

bool is_thumbnail_hash(std::string_view file_hash) {
  if (file_hash.size() != 16) return false;
  for (char c : file_hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::filesystem::path> thumbnail_path(const std::filesystem::path& thumbnails_dir,
                                                    std::string_view file_hash) {
  if (!is_thumbnail_hash(file_hash)) return std::nullopt;
  return thumbnails_dir / (std::string(file_hash) + ".webp");
}

}  // namespace varnica::services::importer
