#include "playback/watched_path.hpp"

#include "core/client_path.hpp"
#include "services/file_tracker.hpp"

namespace varnica::playback {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVanished = "File not found";

bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator shows up as one empty final component.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

constexpr std::string_view kOutside = "Path is not within a watched directory";

// Whether a directory of an open library that `viewer` may see holds `path`, each watched
// folder made absolute by `resolve` (empty: left out).
template <class Resolve>
AppResult<bool> within_watched(const db::LibraryRegistry& libraries,
                               const services::Viewer& viewer, const fs::path& path,
                               const Resolve& resolve) {
  for (const auto& library : libraries.all_libraries()) {
    auto conn = library->pool->get();
    if (!conn) return AppError::internal("Connection pool error: " + conn.error().message);
    const auto visible = VARNICA_TRY(viewer.visible_directories(conn->get()));
    auto stmt = conn->get().prepare("SELECT id, path FROM watch_directories");
    if (!stmt)
      return AppError::internal("Failed to query watch directories: " + stmt.error().message);
    while (true) {
      auto row = stmt->step();
      if (!row)
        return AppError::internal("Failed to read watch directories: " + row.error().message);
      if (!*row) break;
      if (visible && !visible->contains(stmt->get_int64(0))) continue;
      const auto watched = stmt->get_opt_text(1);
      if (!watched) continue;
      const fs::path folder = resolve(fs::path(*watched));
      if (!folder.empty() && lies_within(path, folder)) return true;
    }
  }
  return false;
}

fs::path canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  return ec ? fs::path() : out;
}

fs::path weakly_canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  auto out = fs::weakly_canonical(path, ec);
  return ec || !out.is_absolute() ? fs::path() : out;
}

// Whether `path` is the recorded file of a directory the viewer may see, found gone (its drive
// still there): it is then marked missing, as the media route does.
AppResult<bool> vanished_file(const db::LibraryRegistry& libraries, const services::Viewer& viewer,
                              const std::string& path) {
  // A file of an unplugged drive is not gone: it comes back with the drive.
  if (services::check_file_availability(path) != services::FileStatus::Missing) return false;
  for (const auto& library : libraries.all_libraries()) {
    const auto folder = VARNICA_TRY(services::folder_recording(*library, path));
    if (!folder) continue;
    auto conn = library->pool->get();
    if (!conn) return AppError::internal("Connection pool error: " + conn.error().message);
    const auto visible = VARNICA_TRY(viewer.visible_directories(conn->get()));
    if (visible && !visible->contains(*folder)) continue;
    VARNICA_TRY(services::mark_file_missing(*library, *folder, path));
    return true;
  }
  return false;
}

}  // namespace

AppResult<fs::path> validate_watched_path(const db::LibraryRegistry& libraries,
                                          const services::Viewer& viewer,
                                          std::string_view path_text) {
  const auto client_path = path_from_client(path_text);
  std::error_code ec;
  const fs::path canonical = client_path ? fs::canonical(*client_path, ec) : fs::path();
  if (!client_path || ec) {
    // Only this machine learns that a path does not exist: any other caller would use the
    // difference to probe the host's disks.
    if (viewer.zone != services::access::ClientZone::Localhost)
      return AppError::forbidden(std::string(kOutside));
    if (client_path &&
        (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) &&
        VARNICA_TRY(vanished_file(libraries, viewer, std::string(path_text))))
      return AppError::not_found(std::string(kVanished));
    return AppError::bad_request("Invalid file path");
  }
  if (VARNICA_TRY(within_watched(libraries, viewer, canonical, canonical_or_empty)))
    return canonical;
  return AppError::forbidden(std::string(kOutside));
}

AppResult<void> require_within_watched(const db::LibraryRegistry& libraries,
                                       const services::Viewer& viewer,
                                       std::string_view path_text) {
  const auto client_path = path_from_client(path_text);
  const fs::path resolved = client_path ? weakly_canonical_or_empty(*client_path) : fs::path();
  if (!resolved.empty() &&
      VARNICA_TRY(within_watched(libraries, viewer, resolved, weakly_canonical_or_empty)))
    return {};
  return AppError::forbidden(std::string(kOutside));
}

}  // namespace varnica::playback
