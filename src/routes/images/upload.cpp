#include "routes/images/upload.hpp"

#include "app/state.hpp"
#include "http/multipart.hpp"
#include "http/readers.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/upload.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace varnica::routes::images {
namespace {

using nlohmann::json;
using Content = http::FormReader::Content;
using services::images::StagedUpload;

constexpr std::string_view kReaderError = "Error parsing `multipart/form-data` request";
// The text parts name a directory, a library or a flag; what follows this much is dropped.
constexpr std::size_t kFieldTextLimit = 4096;

std::optional<std::int64_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// "1 GiB", "4 MiB", "100 bytes": a limit as the refusal names it.
std::string size_text(std::uint64_t bytes) {
  constexpr std::pair<std::uint64_t, std::string_view> units[] = {
      {std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"}, {1024, "KiB"}};
  for (const auto& [size, unit] : units) {
    if (bytes >= size && bytes % size == 0) return fmt::format("{} {}", bytes / size, unit);
  }
  return fmt::format("{} bytes", bytes);
}

http::Response too_large(std::uint64_t limit) {
  return http::json_response({{"detail", "File too large (limit " + size_text(limit) + ")"}}, 413);
}

// The refusal of a form that could not be read whole, by the read that failed: the content
// of one of the parts the upload takes, else the step to the next part (which also reads
// past a part it skips); 413 once the body passed the limit.
http::Response read_failure(Content content, std::string_view part, std::uint64_t limit) {
  if (content == Content::TooLarge) return too_large(limit);
  const std::string error(kReaderError);
  const bool taken =
      part == "file" || part == "directory_id" || part == "auto_tag" || part == "library_id";
  return http::app_error_response(AppError::bad_request(
      taken ? fmt::format("Failed to read {}: {}", part, error) : "Multipart error: " + error));
}

// What the form gave. A part named twice counts as its later one.
struct UploadForm {
  std::optional<StagedUpload> file;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  bool auto_tag = false;
};

// Reads the form to its end, writing the "file" part to its staging file as it arrives.
http::Read<UploadForm> read_form(http::BodyReader& body, const std::string& boundary,
                                 std::uint64_t limit) {
  http::FormReader form(body, boundary);
  UploadForm out;
  for (;;) {
    switch (form.next_part()) {
      case http::FormReader::Step::End:
        return out;
      case http::FormReader::Step::TooLarge:
        return too_large(limit);
      case http::FormReader::Step::Malformed:
        return read_failure(Content::Malformed, "", limit);
      case http::FormReader::Step::Part:
        break;
    }
    const std::string& name = form.head().name;
    if (name == "file") {
      out.file.reset();
      auto staged = StagedUpload::create(form.head().filename);
      if (!staged) return http::app_error_response(staged.error());
      out.file.emplace(std::move(*staged));
      AppResult<void> written;
      const Content content = form.read_content([&](std::string_view piece) {
        written = out.file->append(piece);
        return written.has_value();
      });
      if (!written) return http::app_error_response(written.error());
      if (content != Content::Done) return read_failure(content, name, limit);
      if (auto finished = out.file->finish(); !finished) {
        return http::app_error_response(finished.error());
      }
      continue;
    }
    std::string text;
    const Content content = form.read_content([&](std::string_view piece) {
      text.append(piece.substr(0, kFieldTextLimit - std::min(text.size(), kFieldTextLimit)));
      return true;
    });
    if (content != Content::Done) return read_failure(content, name, limit);
    if (name == "directory_id") out.directory_id = parse_id(text);
    if (name == "auto_tag") out.auto_tag = text == "1" || text == "true";
    if (name == "library_id") out.library_id = std::move(text);
  }
}

}  // namespace

AppResult<http::Response> upload_image(const http::Request& request, app::AppState& state) {
  const auto boundary = http::multipart_boundary(request);
  if (!boundary) {
    return http::text_response(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  if (!request.body_reader) return AppError::internal("The upload's body is not streamed");
  const auto query_library = VARNICA_TRY(http::QueryReader(request).optional_text("library_id"));
  UploadForm form =
      VARNICA_TRY(read_form(*request.body_reader, *boundary, state.upload_body_limit));
  if (!form.file) return AppError::bad_request("Missing file field");

  const auto library =
      VARNICA_TRY(resolve_library(state, form.library_id ? form.library_id : query_library));
  const auto visible = VARNICA_TRY(visible_directories(state, *library, request.peer_ip));
  const auto outcome = VARNICA_TRY(services::images::import_upload(
      state.events->library, *state.libraries.primary(), *library, state.task_queue_control->wake,
      visible, {std::move(*form.file), form.directory_id, form.auto_tag}));
  auto opt = [](const auto& v) { return v ? json(*v) : json(); };
  return http::json_response(
      {{"directory_id", outcome.directory_id},
       {"filename", opt(outcome.import.filename)},
       {"image_id", opt(outcome.import.image_id)},
       {"message", opt(outcome.import.message)},
       {"status", std::string(services::importer::import_status_text(outcome.import.status))}});
}

}  // namespace varnica::routes::images
