// The same-stem tag-text file: its format, the safe read through one handle, the import or
// absorb of one sidecar group, and the atomic write export uses. All file work of a group is
// done relative to one opened handle of the sidecar's folder (links in the sidecar's own name
// never followed), whose real path must lie inside every target's registered directory, so a
// folder swapped for a link afterwards is never written through. Blocking; runs inside a
// tag-file run.
#pragma once
#include "core/result.hpp"
#include "db/library.hpp"
#include "platform/unique_fd.hpp"
#include "services/wd14/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/stat.h>

namespace varnica::services::wd14 {

inline constexpr std::size_t kMaxSidecarBytes = 1048576;
inline constexpr std::size_t kMaxTagBytes = 1024;
inline constexpr std::size_t kMaxSidecarTags = 10000;
inline constexpr std::string_view kNotRegularSidecar = "Sidecar must be a regular non-symlink file";

// The names of a sidecar's bytes: UTF-8 (a leading byte-order mark dropped), split at ",",
// each trimmed of Unicode white space, empty pieces skipped, lower-cased; or the refusal.
Result<std::set<std::string>, std::string> parse_wd14_tags(std::string_view bytes);

// The open folder of a sidecar. `path` is the folder as the sidecar's path names it (for
// messages); every name is looked up relative to `fd`.
struct SidecarFolder {
  platform::UniqueFd fd;
  std::filesystem::path path;
};
// Opens the folder of `sidecar_path` (errno on failure).
Result<SidecarFolder, int> open_sidecar_folder(const std::filesystem::path& sidecar_path);

// Whether the opened folder's real path lies inside every target's registered directory;
// the system's text when its real path cannot be read.
Result<bool, std::string> folder_inside_roots(const SidecarFolder& folder,
                                              const std::vector<MediaTarget>& targets);

// The last-write time in nanoseconds since 1970 (0 before it).
std::uint64_t modified_nanos(const struct stat& st);

struct SidecarSnapshot {
  std::string bytes;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const SidecarSnapshot&) const = default;
};
struct SidecarMissing {};
struct SidecarRefusal {
  std::string text;
};
using SidecarOpen = std::variant<SidecarMissing, SidecarSnapshot, SidecarRefusal>;

// Reads the file `name` of the folder through one handle opened without following a link and
// without blocking (anything but a regular file is refused, so a FIFO cannot stall the run),
// after checking the folder against every target's registered directory.
SidecarOpen open_sidecar_safely(const SidecarFolder& folder, const std::string& name,
                                const std::vector<MediaTarget>& targets);

enum class WriteOutcome { Written, KeptExisting };

// Stores `bytes` under `name` in the folder: through an exclusively created temporary sibling
// (".tmp" and six random letters or digits), synced, renamed over the name (or, without
// `overwrite`, beside any file that appeared: KeptExisting), then the folder synced. Refuses
// with "sidecar directory changed after validation" when the folder's size or last-write time
// differ from those the caller validated. A failure leaves the old file and no temporary one.
Result<WriteOutcome, std::string> write_sidecar_file(const SidecarFolder& folder,
                                                     const std::string& name,
                                                     std::string_view bytes, bool overwrite,
                                                     std::uint64_t expected_dir_modified,
                                                     std::uint64_t expected_dir_size);

// Puts the claimed file back under `name` without replacing anything there: a hard link, or
// when that cannot be made and nothing is there, `bytes` written anew; then the claimed name
// is removed.
Result<void, std::string> restore_same_stem_name(const SidecarFolder& folder,
                                                 const std::string& claimed,
                                                 const std::string& name, const std::string* bytes);

enum class ImportMode { Import, Absorb };

// Imports (or absorbs) the sidecar of a group without validation errors; every failure is the
// returned result. `budget` is the run's query budget.
SidecarResult import_sidecar(const db::LibraryRegistry& registry, const SidecarGroup& group,
                             ImportMode mode, std::uint64_t& budget);

}  // namespace varnica::services::wd14
