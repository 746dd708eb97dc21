/*
 * Handles discarding an image's files into a dumpster folder and restoring them. Both handlers
 * take the image id from the path and the rest from a shared JSON body reader, then resolve the
 * library, check that the client may see the directory, and only then call the service that moves
 * files.
 */
#include "routes/images/curation.hpp"

#include "app/state.hpp"
#include "core/client_path.hpp"
#include "core/text.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/curation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
namespace svc = services::images;

constexpr std::string_view kInvalidDumpster = "Invalid dumpster path";

// A client's dumpster folder: absolute, already normal and outside the data directory, so
// a request cannot scatter media files into the program's own folders.
AppResult<std::optional<fs::path>> read_dumpster(const std::optional<std::string>& text,
                                                 app::AppState& state) {
  // An absent or blank path is no error: the empty optional goes on to the discard service as "no
  // folder named".
  if (!text || trim_unicode_space(*text).empty()) return std::optional<fs::path>();
  auto path = path_from_client(*text);
  // A path that normalising would change is refused rather than rewritten, so "/a/../b" fails here
  // instead of becoming "/b".
  if (!path || !path->is_absolute() || path->lexically_normal() != *path) {
    return AppError::bad_request(std::string(kInvalidDumpster));
  }
  for (const auto& part : *path) {
    if (part == "..") return AppError::bad_request(std::string(kInvalidDumpster));
  }
  std::error_code ec;
  // Both sides are resolved before they are compared, so a symlink leading into the data directory
  // is seen as what it points to. The weak form also accepts a dumpster folder that does not exist
  // yet.
  const fs::path data = fs::weakly_canonical(state.data_dir(), ec);
  const fs::path target = fs::weakly_canonical(*path, ec);
  // Compares whole path components, not characters. With data at "/srv/data", the target
  // "/srv/data/x" uses up all of data's parts and is refused, while "/srv/database" differs at the
  // last part and passes.
  auto [d, t] = std::mismatch(data.begin(), data.end(), target.begin(), target.end());
  if (d == data.end()) return AppError::bad_request(std::string(kInvalidDumpster));
  return std::optional<fs::path>(*path);
}

struct CurationBody {
  std::optional<std::string> library_id;
  std::int64_t directory_id = 0;
  std::optional<std::string> dumpster_path;
};

// `with_dumpster` is false for a restore, so a `dumpster_path` sent there is not even read and
// cannot cause a refusal.
http::Read<CurationBody> read_body(const http::Request& request, bool with_dumpster) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  CurationBody body;
  auto library_id = fields->optional_text("library_id");
  if (!library_id) return library_id.error();
  auto directory_id = fields->i64("directory_id");
  if (!directory_id) return directory_id.error();
  body.library_id = std::move(*library_id);
  body.directory_id = *directory_id;
  if (with_dumpster) {
    auto dumpster = fields->optional_text("dumpster_path");
    if (!dumpster) return dumpster.error();
    body.dumpster_path = std::move(*dumpster);
  }
  return body;
}

}  // namespace

AppResult<http::Response> curation_discard(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto body = read_body(request, true);
  if (!body) return body.error();
  const auto library = VARNICA_TRY(resolve_library(state, body->library_id));
  const auto dumpster = VARNICA_TRY(read_dumpster(body->dumpster_path, state));
  // The service is not told who is asking, so visibility must be settled here, before any file
  // moves.
  VARNICA_TRY_VOID(
      require_visible_directory(state, *library, request.peer_ip, body->directory_id,
                                AppError::not_found(std::string(svc::kWatchDirectoryNotFound))));
  const auto moved =
      VARNICA_TRY(svc::discard_image(*library, body->directory_id, *image_id, dumpster));
  return http::json_response(
      {{"discarded", true}, {"image_id", *image_id}, {"moved_files", moved}});
}

AppResult<http::Response> curation_restore(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto body = read_body(request, false);
  if (!body) return body.error();
  const auto library = VARNICA_TRY(resolve_library(state, body->library_id));
  VARNICA_TRY_VOID(
      require_visible_directory(state, *library, request.peer_ip, body->directory_id,
                                AppError::not_found(std::string(svc::kDiscardedFileNotFound))));
  const auto restored = VARNICA_TRY(svc::restore_image(*library, body->directory_id, *image_id));
  return http::json_response(
      {{"image_id", *image_id}, {"restored", true}, {"restored_files", restored}});
}

}  // namespace varnica::routes::images
