#include "routes/images/adjustments.hpp"

#include "app/state.hpp"
#include "core/files.hpp"
#include "http/readers.hpp"
#include "platform/file_ops.hpp"
#include "routes/images/lookup.hpp"
#include "services/image_ops/adjustments.hpp"
#include "services/image_ops/encode.hpp"
#include "services/image_ops/file_guard.hpp"
#include "services/importer/image_decode.hpp"
#include "services/listing/list_item.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
namespace ops = services::image_ops;

constexpr std::string_view kPreviewFolder = "preview_cache";

AppError file_missing_on_disk() {
  return AppError::not_found("Image file not found on disk");
}

// The text after the last "." of the name, when that "." is not its first character.
std::optional<std::string> name_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

struct PreviewQuery {
  AdjustmentQuery address;
  std::string adjustment_hash;
  std::string preview_key;
  std::string source_file_hash;
};
http::Read<PreviewQuery> read_preview_query(const http::Request& request) {
  const http::QueryReader q(request);
  auto address = read_adjustment_query(request);
  if (!address) return address.error();
  PreviewQuery out{*address, {}, {}, {}};
  for (auto [key, slot] : {std::pair{"adjustment_hash", &out.adjustment_hash},
                           std::pair{"preview_key", &out.preview_key},
                           std::pair{"source_file_hash", &out.source_file_hash}}) {
    auto v = q.text(key);
    if (!v) return v.error();
    *slot = *v;
  }
  return out;
}

bool is_preview_token(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The name parts come back into a file name, so each must be a plain token.
AppResult<void> validate_preview_query(const PreviewQuery& q) {
  if (!is_preview_token(q.adjustment_hash)) return AppError::bad_request("Invalid adjustment hash");
  if (!is_preview_token(q.preview_key)) return AppError::bad_request("Invalid preview key");
  if (!is_preview_token(q.source_file_hash)) {
    return AppError::bad_request("Invalid source file hash");
  }
  return {};
}

std::string adjustment_preview_url(std::int64_t image_id, const std::string& uuid,
                                   std::int64_t directory_id, const std::string& source_hash,
                                   const std::string& adjustment_hash,
                                   const std::string& preview_key) {
  using services::listing::percent_encode_component;
  return fmt::format(
      "/api/images/{}/preview?library_id={}&directory_id={}&source_file_hash={}&adjustment_hash={}"
      "&preview_key={}",
      image_id, percent_encode_component(uuid), directory_id,
      percent_encode_component(source_hash), adjustment_hash, preview_key);
}

AppResult<void> render_adjustment_preview(const fs::path& source, const std::string& expected,
                                          const fs::path& folder, const std::string& file_name,
                                          const ops::ImageAdjustmentRequest& values) {
  VARNICA_TRY_VOID(ops::ensure_file_hash_unchanged(source, expected));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ops::app_error_from_io(ec.message());
  const std::string ext = name_extension(source).value_or("image");
  const ops::TempFileGuard copy(folder / unique_temp_name(".preview-source-", "." + ext));
  fs::copy_file(source, copy.path(), fs::copy_options::overwrite_existing, ec);
  if (ec) return ops::app_error_from_io(ec.message());
  VARNICA_TRY_VOID(ops::ensure_file_hash_unchanged(copy.path(), expected));

  auto picture = services::importer::decode_image(copy.path().string(), std::nullopt);
  if (!picture) return AppError::internal("Failed to open image: " + picture.error().message);
  const fs::path final_path = folder / file_name;
  ops::TempFileGuard encoded(folder / unique_temp_name(".preview-", ".varnica-previewing"));
  const auto adjusted = ops::apply_adjustments(*picture, values);
  if (auto saved = ops::save_picture(adjusted, encoded.path().string(), ops::OutputFormat::Webp);
      !saved) {
    return AppError::internal("Failed to save preview: " + saved.error());
  }
  if (auto synced = ops::sync_file_to_disk(encoded.path()); !synced) {
    return ops::app_error_from_io(synced.error());
  }
  if (auto moved = platform::replace_file_durably(encoded.path(), final_path); !moved) {
    return AppError::internal("Failed to publish preview: " + moved.error());
  }
  encoded.disarm();
  return {};
}

fs::path preview_path(const db::Library& library, const PreviewQuery& q, std::int64_t image_id) {
  return library.root / kPreviewFolder /
         adjustment_preview_name(library.uuid, q.address.directory_id, image_id,
                                 q.source_file_hash, q.adjustment_hash, q.preview_key);
}

struct FoundPreview {
  PreviewQuery query;
  AdjustmentTarget target;
  fs::path path;
};
// What GET and DELETE share: the checked query, the image and the preview's path.
http::Read<FoundPreview> find_preview(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto query = read_preview_query(request);
  if (!query) return query.error();
  const auto found = [&]() -> AppResult<FoundPreview> {
    VARNICA_TRY_VOID(validate_preview_query(*query));
    auto target = VARNICA_TRY(resolve_adjustment_target(
        state, query->address.library_id, query->address.directory_id, *image_id,
        request.peer_ip));
    fs::path path = preview_path(*target.library, *query, *image_id);
    return FoundPreview{*query, std::move(target), std::move(path)};
  }();
  if (!found) return http::app_error_response(found.error());
  return *found;
}

}  // namespace

http::Read<AdjustmentQuery> read_adjustment_query(const http::Request& request) {
  const http::QueryReader q(request);
  auto library_id = q.text("library_id");
  if (!library_id) return library_id.error();
  auto directory_id = q.optional_i64("directory_id");
  if (!directory_id) return directory_id.error();
  if (!*directory_id) {
    // Missing: the text reader gives the standard "missing field" refusal.
    auto missing = q.text("directory_id");
    if (!missing) return missing.error();
  }
  return AdjustmentQuery{*library_id, directory_id->value_or(0)};
}

http::Read<ops::ImageAdjustmentRequest> read_adjustment_values(const http::JsonFields& body) {
  ops::ImageAdjustmentRequest values;
  for (auto [key, slot] : {std::pair{"brightness", &values.brightness},
                           std::pair{"contrast", &values.contrast},
                           std::pair{"gamma", &values.gamma}}) {
    auto v = body.optional_i64(key);
    if (!v) return v.error();
    if (!*v) continue;
    if (**v < std::numeric_limits<std::int32_t>::min() ||
        **v > std::numeric_limits<std::int32_t>::max()) {
      return http::json_shape_refusal(
          fmt::format("{}: invalid value: integer `{}`, expected i32", key, **v));
    }
    *slot = static_cast<std::int32_t>(**v);
  }
  return values;
}

http::Read<AdjustmentRequest> read_adjustment_request(const http::Request& request) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto query = read_adjustment_query(request);
  if (!query) return query.error();
  auto body = http::JsonFields::from(request);
  if (!body) return body.error();
  auto values = read_adjustment_values(*body);
  if (!values) return values.error();
  return AdjustmentRequest{*image_id, *query, std::move(*body), *values};
}

AppResult<AdjustmentTarget> resolve_adjustment_target(app::AppState& state,
                                                      const std::string& library_id,
                                                      std::int64_t directory_id,
                                                      std::int64_t image_id,
                                                      std::string_view peer_ip) {
  auto library = VARNICA_TRY(resolve_library(state, library_id));
  const AppError no_directory = AppError::not_found(
      fmt::format("Directory {} not found in library '{}'", directory_id, library->uuid));
  VARNICA_TRY_VOID(require_visible_directory(state, *library, peer_ip, directory_id, no_directory));
  auto conn = VARNICA_TRY(open_directory_db(*library, directory_id, no_directory));
  auto hash = conn->query_value<std::string>("SELECT file_hash FROM images WHERE id = ?1", image_id);
  if (!hash) return AppError::internal("Database error: " + hash.error().message);
  if (!*hash) {
    return AppError::not_found(fmt::format("Image {} not found in library '{}' directory {}",
                                           image_id, library->uuid, directory_id));
  }
  auto paths = image_file_paths(*conn, image_id, FilePaths::Existing);
  if (!paths) return AppError::internal("Database error: " + paths.error().message);
  if (paths->empty()) return AppError::not_found(std::string(kImageFileNotFound));
  if (paths->size() > 1) {
    return AppError::bad_request(
        "Image adjustment is ambiguous because multiple existing file paths share this image");
  }
  struct stat st {};
  const fs::path path = paths->front();
  if (::lstat(path.c_str(), &st) != 0) return file_missing_on_disk();
  if (S_ISLNK(st.st_mode)) {
    return AppError::bad_request("Image adjustments do not follow symbolic links");
  }
  if (!S_ISREG(st.st_mode)) return file_missing_on_disk();
  return AdjustmentTarget{path, std::move(**hash), std::move(library)};
}

std::string adjustment_preview_name(const std::string& library_uuid, std::int64_t directory_id,
                                    std::int64_t image_id, const std::string& source_file_hash,
                                    const std::string& adjustment_hash,
                                    const std::string& preview_key) {
  return fmt::format("{}_{}_{}_{}_{}_{}.webp", library_uuid, directory_id, image_id,
                     source_file_hash, adjustment_hash, preview_key);
}

std::string preview_key_for(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const std::uint64_t n = nanos.count() < 0 ? 0 : static_cast<std::uint64_t>(nanos.count());
  return fmt::format("{:032x}", n);
}

AppResult<http::Response> preview_adjustments(const http::Request& request, app::AppState& state) {
  auto read = read_adjustment_request(request);
  if (!read) return read.error();
  const auto& [image_id, query, body, values] = *read;
  VARNICA_TRY_VOID(ops::validate_adjustments(values));

  const auto target = VARNICA_TRY(resolve_adjustment_target(
      state, query.library_id, query.directory_id, image_id, request.peer_ip));
  const std::string adjustment_hash = ops::adjustment_hash(values);
  const std::string key = preview_key_for(std::chrono::system_clock::now());
  const std::string name = adjustment_preview_name(target.library->uuid, query.directory_id,
                                                   image_id, target.file_hash, adjustment_hash, key);
  VARNICA_TRY_VOID(render_adjustment_preview(target.path, target.file_hash,
                                             target.library->root / kPreviewFolder, name, values));
  nlohmann::ordered_json answer;
  answer["adjustment_hash"] = adjustment_hash;
  answer["adjustments"] = {{"brightness", values.brightness},
                           {"contrast", values.contrast},
                           {"gamma", values.gamma}};
  answer["preview_key"] = key;
  answer["preview_url"] = adjustment_preview_url(image_id, target.library->uuid,
                                                 query.directory_id, target.file_hash,
                                                 adjustment_hash, key);
  answer["source_file_hash"] = target.file_hash;
  http::Response response;
  response.headers.set("content-type", "application/json");
  response.body = answer.dump();
  return response;
}

AppResult<http::Response> get_adjustment_preview(const http::Request& request,
                                                 app::AppState& state) {
  auto found = find_preview(request, state);
  if (!found) return found.error();
  const auto& [query, target, path] = *found;
  if (target.file_hash != query.source_file_hash) {
    return AppError::not_found("Preview source is no longer current");
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return AppError::not_found("No matching preview found");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ops::app_error_from_io(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return ops::app_error_from_io(std::strerror(err));
  }
  http::Response response;
  response.headers.set("content-type", "image/webp");
  response.file =
      std::make_shared<http::FileSlice>(fd, 0, static_cast<std::uint64_t>(st.st_size));
  return response;
}

AppResult<http::Response> delete_adjustment_preview(const http::Request& request,
                                                    app::AppState& state) {
  auto found = find_preview(request, state);
  if (!found) return found.error();
  const auto& [query, target, path] = *found;
  if (::unlink(path.c_str()) == 0) return http::json_response({{"deleted", 1}});
  if (errno == ENOENT || errno == ENOTDIR) return http::json_response({{"deleted", 0}});
  return ops::app_error_from_io(std::strerror(errno));
}

}  // namespace varnica::routes::images
