/*
 * Starts and stops video transcodes and serves the HLS files they write. transcode_play checks the
 * path against the watched folders, asks the transcode manager in the app state for a stream and
 * returns its id and URL. The player then fetches files through transcode_stream, which finds the
 * stream's output folder by that id and reads one plain file from it. The two stop routes act on
 * the manager as a whole, not on a single stream.
 */
#include "routes/settings/routes.hpp"

#include "app/state.hpp"
#include "core/client_path.hpp"
#include "http/readers.hpp"
#include "http/static_files.hpp"
#include "playback/watched_path.hpp"
#include "routes/settings/record_answer.hpp"
#include "services/transcode/manager.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnica::routes::settings {
namespace fs = std::filesystem;
namespace transcode = services::transcode;

namespace {

// Shared by a malformed name and a file that is absent, so both give the same answer.
constexpr std::string_view kHlsFileNotFound = "HLS file not found";

struct ContentType {
  std::string_view suffix;
  std::string_view type;
};
constexpr ContentType kContentTypes[] = {
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".mp4", "video/mp4"},
    {".m4s", "video/iso.segment"},
    {".ts", "video/mp2t"},
};

// The first matching suffix wins, and the match is case-sensitive: "seg1.m4s" gives
// video/iso.segment, while "SEG1.M4S" falls through to the generic binary type.
std::string content_type_for(std::string_view name) {
  for (const auto& c : kContentTypes) {
    if (name.ends_with(c.suffix)) return std::string(c.type);
  }
  return "application/octet-stream";
}

// A name that stays inside the session folder: no separator, no NUL, not "." or "..".
bool plain_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it. A NUL matters because open() takes a C string and would stop there,
  // opening a different name from the one checked.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

http::Response fixed_answer(std::string_view message) {
  return http::json_response({{"message", message}, {"success", true}});
}

}  // namespace

AppResult<http::Response> transcode_play(const http::Request& request, app::AppState& state) {
  auto body = http::JsonFields::from(request);
  if (!body) return body.error();
  auto file_path = body->text("file_path");
  if (!file_path) return file_path.error();
  auto start_position = body->optional_f64("start_position");
  if (!start_position) return start_position.error();
  auto preset = body->optional_text("quality_preset");
  if (!preset) return preset.error();
  auto force_cfr = body->optional_boolean("force_cfr");
  if (!force_cfr) return force_cfr.error();

  const auto viewer = services::Viewer::of(request.peer_ip, state.family_mode_locked.load());
  // Only this machine is told that a file is missing; elsewhere a missing path and one
  // outside the watched folders answer the same refusal.
  const auto path = path_from_client(*file_path);
  std::error_code ec;
  // exists() is also true for a status of unknown type, so ec is tested after it, and a path whose
  // status cannot be read counts as missing.
  if (viewer.zone == services::access::ClientZone::Localhost &&
      (!path || !fs::exists(fs::status(*path, ec)) || ec))
    return AppError::not_found("Video file not found");
  // Applies to local viewers too: passing the existence test above does not replace the check of
  // the watched folders.
  VARNICA_TRY(playback::validate_watched_path(state.libraries, viewer, *file_path));

  // Absent options mean a start at 0 and force_cfr on.
  auto started =
      state.transcodes->start(*file_path, start_position->value_or(0.0),
                              transcode::quality_from_preset(*preset), force_cfr->value_or(true));
  if (!started) return AppError::internal("Failed to start transcode: " + started.error().message);
  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["stream_id"] = started->stream_id;
  answer["stream_url"] = started->stream_url;
  // JSON has no infinity or NaN, so a duration that is not finite is sent as null.
  answer["duration"] =
      std::isfinite(started->duration) ? nlohmann::ordered_json(started->duration) : nullptr;
  answer["start_position"] = started->start_position;
  answer["source_resolution"] = {{"width", started->width}, {"height", started->height}};
  answer["message"] = "Transcoding started";
  return record_answer(answer);
}

AppResult<http::Response> transcode_stop(const http::Request&, app::AppState& state) {
  state.transcodes->stop_all();
  return fixed_answer("All transcode streams stopped");
}

// Makes the same stop_all call as transcode_stop and differs only in its message, so it ends plain
// transcodes as well.
AppResult<http::Response> optical_flow_stop(const http::Request&, app::AppState& state) {
  state.transcodes->stop_all();
  return fixed_answer("All interpolated streams stopped");
}

AppResult<http::Response> transcode_stream(const http::Request& request, app::AppState& state) {
  auto stream_id = http::path_text(request, "stream_id");
  if (!stream_id) return stream_id.error();
  auto filename = http::path_text(request, "filename");
  if (!filename) return filename.error();
  // The folder comes from the manager's own record of the stream; the id from the URL is used only
  // as a lookup key and never joined into a path.
  const auto folder = state.transcodes->output_folder(*stream_id);
  if (!folder) return AppError::not_found("Stream not found");
  if (!plain_file_name(*filename)) return AppError::not_found(std::string(kHlsFileNotFound));

  // Only a regular file of the folder itself: a link planted there is never followed.
  const fs::path file = *folder / *filename;
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a link. O_CLOEXEC
  // keeps the descriptor out of programs this process launches.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    // An open descriptor here means that fstat failed or the entry is not a regular file, such as
    // a folder. That answers 404 without looking at err, which may be stale. Other open failures,
    // such as EACCES, become an internal error.
    if (fd >= 0 || err == ENOENT || err == ELOOP || err == ENOTDIR)
      return AppError::not_found(std::string(kHlsFileNotFound));
    return AppError::internal(std::string("IO error: ") + std::strerror(err));
  }
  std::string bytes;
  // The size is only a first guess, since the file may change while it is read; the loop below
  // goes on until read() reports the end.
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    // A read into zero bytes of room returns 0 and would look like the end of the file, so there
    // must be space before each call. A steady 100000-byte file fills the buffer, which then grows
    // to 165536; the next read returns 0 and the buffer is cut back to 100000.
    if (got == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A signal interrupted the call before it read anything, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return AppError::internal(std::string("IO error: ") + std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);

  http::Response response;
  response.headers.set("content-type", content_type_for(*filename));
  response.headers.set("cache-control", "no-cache, no-store, must-revalidate");
  response.headers.set("access-control-allow-origin", "*");
  response.body = std::move(bytes);
  http::mark_media_answer(response);
  return response;
}

}  // namespace varnica::routes::settings
