#include "services/images/upload.hpp"

#include "core/utf8.hpp"
#include "platform/file_ops.hpp"
#include "services/directory_watcher/expected_changes.hpp"
#include "services/folder_store/folder_store.hpp"
#include "services/images/batch_move.hpp"
#include "services/images/lookup.hpp"
#include "services/task_queue/metadata_queueing.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;

bool safe_ascii(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The name the upload takes in the watched folder: the last component of the client's file
// name when it is a plain UTF-8 name, else "upload.<ext>".
fs::path kept_name(const std::optional<std::string>& filename, const std::string& ext) {
  if (filename) {
    const std::string_view name =
        std::string_view(*filename).substr(filename->find_last_of("/\\") + 1);
    if (!name.empty() && name != "." && name != ".." && is_valid_utf8(name) &&
        name.find('\0') == std::string_view::npos) {
      return std::string(name);
    }
  }
  return "upload." + ext;
}

// Writes the bytes to a new private file (created exclusively, mode 0600) and syncs it.
AppResult<void> write_staging(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::internal(std::string("IO error: ") + std::strerror(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return AppError::internal(std::string("IO error: ") + std::strerror(err));
  }
  return {};
}

// Moves the staged file into the folder under its name or the first free numbered one.
AppResult<fs::path> place_upload(const fs::path& staging, const fs::path& folder,
                                 const fs::path& name) {
  for (std::uint32_t n = 0; n < 100000; ++n) {
    const fs::path to = folder / (n == 0 ? name.string() : numbered_name(name, n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    auto guard = services::directory_watcher::expected_changes().expect({utf8_lossy(to.native())});
    auto moved = platform::move_file_no_replace(staging, to);
    if (moved) return to;
    if (moved.error().kind != platform::MoveFailure::TargetExists) {
      return AppError::internal("IO error: " + moved.error().message);
    }
  }
  return AppError::internal("IO error: no free name in the watched folder");
}

}  // namespace

std::string upload_extension(std::string_view filename) {
  const std::string_view name = filename.substr(filename.find_last_of('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "bin";
  const std::string_view ext = name.substr(dot + 1);
  return safe_ascii(ext) ? std::string(ext) : "bin";
}

AppResult<UploadOutcome> import_upload(BroadcastChannel& library_events, db::Library& library,
                                       task_queue::WakeSignal& wake,
                                       const access::VisibleDirectories& visible,
                                       const Upload& upload) {
  // Folders of either store take uploads: the importer files the picture where the folder's
  // record says it keeps its pictures.
  const auto folders = VARNICA_TRY(folder_store::list_folders(library));
  std::optional<std::int64_t> directory_id = upload.directory_id;
  if (!directory_id) {
    const auto first = std::find_if(folders.begin(), folders.end(),
                                    [&](const auto& f) { return is_visible(visible, f.id); });
    if (first == folders.end()) {
      return AppError::bad_request("No watch directories configured. Add a directory first.");
    }
    directory_id = first->id;
  }
  const auto folder = std::find_if(folders.begin(), folders.end(),
                                   [&](const auto& f) { return f.id == *directory_id; });
  if (folder == folders.end() || !is_visible(visible, *directory_id)) {
    return AppError::bad_request(fmt::format("Directory {} does not exist", *directory_id));
  }
  const std::string& folder_path = folder->path;

  const std::string ext = upload_extension(upload.filename.value_or("upload"));
  const fs::path staging =
      fs::temp_directory_path() /
      fmt::format("varnica_upload_{}.{}",
                  boost::uuids::to_string(boost::uuids::random_generator()()), ext);
  VARNICA_TRY_VOID(write_staging(staging, *upload.content));
  auto placed = place_upload(staging, folder_path, kept_name(upload.filename, ext));
  if (!placed) {
    ::unlink(staging.c_str());
    return placed.error();
  }
  const std::string recorded = utf8_lossy(placed->native());
  UploadOutcome result;
  result.directory_id = *directory_id;
  result.import =
      VARNICA_TRY(importer::import_file(library_events, library, recorded, *directory_id, false));
  task_queue::queue_imported_metadata(library, wake, library, result.import, recorded);
  if (result.import.status == importer::ImportStatus::Imported && upload.auto_tag &&
      result.import.image_id) {
    (void)task_queue::enqueue_task(
        library, wake, task_queue::kTaskTag,
        {{"directory_id", *directory_id}, {"image_id", *result.import.image_id}}, 0,
        *result.import.image_id);
  }
  return result;
}

}  // namespace varnica::services::images
