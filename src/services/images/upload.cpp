#include "services/images/upload.hpp"

#include "core/utf8.hpp"
#include "platform/file_ops.hpp"
#include "services/directory_watcher/expected_changes.hpp"
#include "services/file_tracker.hpp"
#include "services/folder_store/folder_store.hpp"
#include "services/images/batch_move.hpp"
#include "services/images/lookup.hpp"
#include "services/importer/file_identity.hpp"
#include "services/task_queue/metadata_queueing.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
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
fs::path kept_name(const std::optional<std::string>& filename) {
  if (filename) {
    const std::string_view name =
        std::string_view(*filename).substr(filename->find_last_of("/\\") + 1);
    if (!name.empty() && name != "." && name != ".." && is_valid_utf8(name) &&
        name.find('\0') == std::string_view::npos) {
      return std::string(name);
    }
  }
  return "upload." + upload_extension(filename.value_or("upload"));
}

// What the refusal of an upload's type names: its extension, or that it has none.
std::string type_text(const fs::path& name) {
  const auto ext = importer::lowercase_extension(name);
  return ext && !ext->empty() ? fmt::format("'.{}'", *ext) : "without an extension";
}

// Only what the watcher would import from the folder is placed there: a page, a script or an
// SVG would otherwise be served back from the program's own origin. BadRequest naming the
// extension, for a type the library does not import or content that is not of that type.
AppResult<void> require_importable_type(const StagedUpload& staged, const fs::path& name) {
  const auto ext = importer::lowercase_extension(name);
  const auto& supported = importer::supported_extensions();
  const std::string accepted =
      fmt::format("only pictures and videos the library imports can be uploaded ({})",
                  fmt::join(supported, ", "));
  if (!ext || std::find(supported.begin(), supported.end(), *ext) == supported.end()) {
    return AppError::bad_request(
        fmt::format("Unsupported file type {}: {}", type_text(name), accepted));
  }
  if (!importer::content_matches_extension(staged.path())) {
    return AppError::bad_request(fmt::format("The file's content does not match its type {}: {}",
                                             type_text(name), accepted));
  }
  return {};
}

AppError io_error(int err) {
  return AppError::internal(std::string("IO error: ") + std::strerror(err));
}

// Moves the staged file into the folder under its name or the first free numbered one.
AppResult<fs::path> place_upload(StagedUpload& staged, const fs::path& folder,
                                 const fs::path& name) {
  for (std::uint32_t n = 0; n < 100000; ++n) {
    const fs::path to = folder / (n == 0 ? name.string() : numbered_name(name, n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    auto guard = services::directory_watcher::expected_changes().expect({utf8_lossy(to.native())});
    auto moved = staged.move_to(to);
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

AppResult<StagedUpload> StagedUpload::create(std::optional<std::string> filename) {
  const std::string ext = upload_extension(filename.value_or("upload"));
  fs::path path = fs::temp_directory_path() /
                  fmt::format("varnica_upload_{}.{}",
                              boost::uuids::to_string(boost::uuids::random_generator()()), ext);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  return StagedUpload(std::move(path), fd, std::move(filename));
}

StagedUpload::StagedUpload(StagedUpload&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      filename_(std::move(other.filename_)) {}

StagedUpload::~StagedUpload() {
  discard();
}

void StagedUpload::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

AppResult<void> StagedUpload::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      discard();
      return io_error(err);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

AppResult<void> StagedUpload::finish() {
  // Private while it is staged; placed, it is the user's file like any other they make.
  int err = ::fchmod(fd_, platform::new_file_mode()) == 0 ? 0 : errno;
  if (err == 0 && ::fsync(fd_) != 0) err = errno;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err == 0) return {};
  discard();
  return io_error(err);
}

Result<void, platform::MoveError> StagedUpload::move_to(const fs::path& to) {
  auto moved = platform::move_file_no_replace(path_, to);
  if (moved) path_.clear();
  return moved;
}

AppResult<UploadOutcome> import_upload(BroadcastChannel& library_events, const db::Library& primary,
                                       db::Library& library, task_queue::WakeSignal& wake,
                                       const access::VisibleDirectories& visible, Upload upload) {
  const fs::path name = kept_name(upload.file.filename());
  VARNICA_TRY_VOID(require_importable_type(upload.file, name));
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
  // An unplugged drive's mount point stays behind as an empty folder: nothing is written there.
  if (!VARNICA_TRY(directory_drive_online(library, *directory_id))) {
    return AppError::service_unavailable("Drive is offline");
  }

  const fs::path placed = VARNICA_TRY(place_upload(upload.file, folder->path, name));
  const std::string recorded = utf8_lossy(placed.native());
  UploadOutcome result;
  result.directory_id = *directory_id;
  result.import =
      VARNICA_TRY(importer::import_file(library_events, library, recorded, *directory_id, false));
  task_queue::queue_imported_metadata(primary, wake, library, result.import, recorded);
  if (result.import.status == importer::ImportStatus::Imported && upload.auto_tag &&
      result.import.image_id) {
    // Named with its library, so a picture of a library's main database is one task
    // whichever folder names it.
    const nlohmann::json payload = {{"directory_id", *directory_id},
                                    {"image_id", *result.import.image_id},
                                    {"library_id", library.uuid}};
    (void)task_queue::enqueue_task(primary, wake, task_queue::kTaskTag, payload, 0,
                                   *result.import.image_id, &library);
  }
  return result;
}

}  // namespace varnica::services::images
