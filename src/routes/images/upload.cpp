#include "routes/images/upload.hpp"

#include "app/state.hpp"
#include "core/utf8.hpp"
#include "http/multipart.hpp"
#include "platform/file_ops.hpp"
#include "routes/images/batch_move.hpp"
#include "routes/images/lookup.hpp"
#include "services/directory_watcher/expected_changes.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/metadata_queueing.hpp"
#include "services/task_queue/task_store.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include <fcntl.h>
#include <unistd.h>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kReaderError = "Error parsing `multipart/form-data` request";

std::optional<std::int64_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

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
    const std::string_view name = std::string_view(*filename).substr(filename->find_last_of("/\\") + 1);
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
    auto guard =
        services::directory_watcher::expected_changes().expect({utf8_lossy(to.native())});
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

AppResult<http::Response> upload_image(const http::Request& request, app::AppState& state) {
  const auto boundary = http::multipart_boundary(request);
  if (!boundary) {
    return http::text_response(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  const auto parts = http::parse_form_data(request.body, *boundary);
  if (!parts) return AppError::bad_request("Multipart error: " + std::string(kReaderError));
  const http::FormPart* file = nullptr;
  std::optional<std::int64_t> directory_id;
  bool auto_tag = false;
  for (const http::FormPart& part : *parts) {
    if (part.name == "file") file = &part;
    if (part.name == "directory_id") directory_id = parse_id(part.content);
    if (part.name == "auto_tag") auto_tag = part.content == "1" || part.content == "true";
  }
  if (!file) return AppError::bad_request("Missing file field");

  db::Library& library = *state.libraries.primary();
  const auto visible = VARNICA_TRY(visible_directories(state, library, request.peer_ip));
  if (!directory_id) {
    for (const std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
      if (is_visible(visible, id)) {
        directory_id = id;
        break;
      }
    }
    if (!directory_id) {
      return AppError::bad_request("No watch directories configured. Add a directory first.");
    }
  }
  const AppError missing =
      AppError::bad_request(fmt::format("Directory {} does not exist", *directory_id));
  if (!is_visible(visible, *directory_id) ||
      !db::directory_db_exists(library.directory_dbs.directories_dir(), *directory_id)) {
    return missing;
  }
  std::string folder;
  {
    auto main = VARNICA_TRY(library.pool->get());
    auto path = main->query_value<std::string>("SELECT path FROM watch_directories WHERE id = ?1",
                                               *directory_id);
    if (!path || !*path) return missing;
    folder = **path;
  }

  const std::string ext = upload_extension(file->filename.value_or("upload"));
  const fs::path staging = fs::temp_directory_path() /
                           fmt::format("varnica_upload_{}.{}",
                                       boost::uuids::to_string(boost::uuids::random_generator()()), ext);
  VARNICA_TRY_VOID(write_staging(staging, file->content));
  auto placed = place_upload(staging, folder, kept_name(file->filename, ext));
  if (!placed) {
    ::unlink(staging.c_str());
    return placed.error();
  }
  const std::string recorded = utf8_lossy(placed->native());
  const auto outcome = VARNICA_TRY(services::importer::import_file(state.events->library, library,
                                                                   recorded, *directory_id, false));
  services::task_queue::queue_imported_metadata(library, state.task_queue_control->wake, library,
                                                outcome, recorded);
  using services::importer::ImportStatus;
  if (outcome.status == ImportStatus::Imported && auto_tag && outcome.image_id) {
    (void)services::task_queue::enqueue_task(
        library, state.task_queue_control->wake, services::task_queue::kTaskTag,
        {{"directory_id", *directory_id}, {"image_id", *outcome.image_id}}, 0, *outcome.image_id);
  }
  auto opt = [](const auto& v) { return v ? json(*v) : json(); };
  return http::json_response(
      {{"directory_id", *directory_id},
       {"filename", opt(outcome.filename)},
       {"image_id", opt(outcome.image_id)},
       {"message", opt(outcome.message)},
       {"status", std::string(services::importer::import_status_text(outcome.status))}});
}

}  // namespace varnica::routes::images
