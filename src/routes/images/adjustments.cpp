/*
 * Reads adjustment requests, has previews rendered, and serves or deletes them. A POST returns the
 * hashes and the key that go into the preview's file name; GET and DELETE take these parts back
 * from the query, check them and rebuild the path through find_preview, so the client carries the
 * name between requests. The readers report a refusal as a finished response, while failures in
 * the services travel as AppError. The routes that carry adjustment values share the same request
 * reader and target lookup.
 */
#include "routes/images/adjustments.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "http/static_files.hpp"
#include "routes/images/lookup.hpp"
#include "services/image_ops/adjustments.hpp"
#include "services/image_ops/encode.hpp"
#include "services/image_ops/file_guard.hpp"
#include "services/listing/list_item.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <limits>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
namespace ops = services::image_ops;

namespace svc = services::images;

// The image's address plus the name parts a POST handed out, still unchecked at this stage.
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
  // Pairs each key with the field it fills. The first one that cannot be read ends the loop, so
  // this order decides which refusal a client sees.
  for (auto [key, slot] : {std::pair{"adjustment_hash", &out.adjustment_hash},
                           std::pair{"preview_key", &out.preview_key},
                           std::pair{"source_file_hash", &out.source_file_hash}}) {
    auto v = q.text(key);
    if (!v) return v.error();
    *slot = *v;
  }
  return out;
}

// Accepts 1 to 128 ASCII letters, digits, '_' and '-'. With no '/' or '.' allowed, a token cannot
// add a folder step such as "../" to the file name.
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

// The uuid and the source hash are percent-encoded, but the adjustment hash and the key go in as
// they are, so they must hold only characters that need no escaping in a query.
std::string adjustment_preview_url(std::int64_t image_id, const std::string& uuid,
                                   std::int64_t directory_id, const std::string& source_hash,
                                   const std::string& adjustment_hash,
                                   const std::string& preview_key) {
  using services::listing::percent_encode_component;
  return fmt::format(
      "/api/images/{}/preview?library_id={}&directory_id={}&source_file_hash={}&adjustment_hash={}"
      "&preview_key={}",
      image_id, percent_encode_component(uuid), directory_id, percent_encode_component(source_hash),
      adjustment_hash, preview_key);
}

// The name is built from the library's uuid, not from the library_id text of the query.
fs::path preview_path(const db::Library& library, const PreviewQuery& q, std::int64_t image_id) {
  return svc::adjustment_preview_path(
      library, svc::adjustment_preview_name(library.uuid, q.address.directory_id, image_id,
                                            q.source_file_hash, q.adjustment_hash, q.preview_key));
}

// The path is computed, not looked up, so the file may not exist.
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
  // The lambda gives the VARNICA_TRY steps an AppResult to return through; its error then becomes
  // a response, the form in which http::Read carries refusals.
  const auto found = [&]() -> AppResult<FoundPreview> {
    // Must come before preview_path, which puts these parts into a file name.
    VARNICA_TRY_VOID(validate_preview_query(*query));
    auto target = VARNICA_TRY(resolve_adjustment_target(
        state, query->address.library_id, query->address.directory_id, *image_id, request.peer_ip));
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
  // An absent directory_id is not an error for the optional reader, so the refusal has to be
  // fetched separately.
  if (!*directory_id) {
    // Missing: the text reader gives the standard "missing field" refusal.
    auto missing = q.text("directory_id");
    if (!missing) return missing.error();
  }
  // The 0 would be used only if the text reader accepted a key that the integer reader reported as
  // absent.
  return AdjustmentQuery{*library_id, directory_id->value_or(0)};
}

http::Read<ops::ImageAdjustmentRequest> read_adjustment_values(const http::JsonFields& body) {
  ops::ImageAdjustmentRequest values;
  for (auto [key, slot] :
       {std::pair{"brightness", &values.brightness}, std::pair{"contrast", &values.contrast},
        std::pair{"gamma", &values.gamma}}) {
    auto v = body.optional_i64(key);
    if (!v) return v.error();
    // An absent key leaves the field at its default, so a body may name just one of the values.
    if (!*v) continue;
    // Compared at 64 bits before narrowing, so 2147483648 is refused and does not wrap to
    // -2147483648.
    if (**v < std::numeric_limits<std::int32_t>::min() ||
        **v > std::numeric_limits<std::int32_t>::max()) {
      return http::json_shape_refusal(
          fmt::format("{}: invalid value: integer `{}`, expected i32", key, **v));
    }
    *slot = static_cast<std::int32_t>(**v);
  }
  return values;
}

// Reads path, query, body and values in that order, so a request with several mistakes gets the
// refusal for the earliest.
http::Read<AdjustmentRequest> read_adjustment_request(const http::Request& request,
                                                      std::string_view body_type) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto query = read_adjustment_query(request);
  if (!query) return query.error();
  auto body = http::JsonFields::from(request, body_type);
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
  // The viewer is made from the peer's address and the family mode lock as it stands at this
  // moment, so a change of the lock takes effect with the next request.
  auto target = VARNICA_TRY(svc::find_adjustment_target(
      std::move(library), services::Viewer::of(peer_ip, state.family_mode_locked.load()),
      directory_id, image_id));
  // The search above is not handed the state, so the primary library is attached here.
  target.primary = state.libraries.primary();
  return target;
}

AppResult<http::Response> preview_adjustments(const http::Request& request, app::AppState& state) {
  auto read = read_adjustment_request(request, "struct ImageAdjustmentRequest");
  if (!read) return read.error();
  const auto& [image_id, query, body, values] = *read;
  // Values are checked before the library is resolved, so a bad value costs no lookup.
  VARNICA_TRY_VOID(ops::validate_adjustments(values));

  const auto target = VARNICA_TRY(resolve_adjustment_target(
      state, query.library_id, query.directory_id, image_id, request.peer_ip));
  // Computed once and used for the render, the answer and the URL, so that all three agree.
  const std::string adjustment_hash = ops::adjustment_hash(values);
  const std::string key = VARNICA_TRY(
      svc::render_adjustment_preview(target, query.directory_id, image_id, values, adjustment_hash,
                                     std::chrono::system_clock::now()));
  // An ordered_json keeps keys in the order they are added here, where the plain json type would
  // sort them.
  nlohmann::ordered_json answer;
  answer["adjustment_hash"] = adjustment_hash;
  answer["adjustments"] = {
      {"brightness", values.brightness}, {"contrast", values.contrast}, {"gamma", values.gamma}};
  answer["preview_key"] = key;
  answer["preview_url"] = adjustment_preview_url(image_id, target.library->uuid, query.directory_id,
                                                 target.file_hash, adjustment_hash, key);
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
  // Once the image's stored hash differs from the one the preview was made for, the preview is
  // refused even if its file is still there.
  if (target.file_hash != query.source_file_hash) {
    return AppError::not_found("Preview source is no longer current");
  }
  std::error_code ec;
  // With an error code passed in, a missing or unreadable path gives false and no exception. The
  // file can still vanish before the open, whose failure is handled on its own.
  if (!fs::is_regular_file(path, ec)) return AppError::not_found("No matching preview found");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ops::app_error_from_io(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return ops::app_error_from_io(std::strerror(err));
  }
  http::Response response;
  response.headers.set("content-type", "image/webp");
  // The descriptor goes to the slice and is not closed here. The size was taken from the open
  // descriptor, so it belongs to the file being served even if the path has since been replaced.
  response.file = std::make_shared<http::FileSlice>(fd, 0, static_cast<std::uint64_t>(st.st_size));
  http::mark_media_answer(response);
  return response;
}

// Does not compare the source hash with the image's current one, unlike GET, so a preview of
// earlier content can still be removed.
AppResult<http::Response> delete_adjustment_preview(const http::Request& request,
                                                    app::AppState& state) {
  auto found = find_preview(request, state);
  if (!found) return found.error();
  const auto& [query, target, path] = *found;
  return http::json_response({{"deleted", VARNICA_TRY(svc::delete_adjustment_preview_file(path))}});
}

}  // namespace varnica::routes::images
