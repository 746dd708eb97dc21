#include "routes/images/upload.hpp"

#include "app/state.hpp"
#include "http/multipart.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/upload.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace varnica::routes::images {
namespace {

using nlohmann::json;

constexpr std::string_view kReaderError = "Error parsing `multipart/form-data` request";

std::optional<std::int64_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The text of a form that could not be read whole, by the read that failed: the content of
// one of the parts the upload takes, else the step to the next part (which also reads past a
// part it skips).
std::string read_failure(const std::optional<std::string>& part) {
  const std::string error(kReaderError);
  if (part == "file") return "Failed to read file: " + error;
  if (part == "directory_id") return "Failed to read directory_id: " + error;
  if (part == "auto_tag") return "Failed to read auto_tag: " + error;
  return "Multipart error: " + error;
}

}  // namespace

AppResult<http::Response> upload_image(const http::Request& request, app::AppState& state) {
  const auto boundary = http::multipart_boundary(request);
  if (!boundary) {
    return http::text_response(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  std::optional<std::string> failed_part;
  const auto parts = http::parse_form_data(request.body, *boundary, &failed_part);
  if (!parts) return AppError::bad_request(read_failure(failed_part));
  services::images::Upload upload;
  for (const http::FormPart& part : *parts) {
    if (part.name == "file") {
      upload.content = &part.content;
      upload.filename = part.filename;
    }
    if (part.name == "directory_id") upload.directory_id = parse_id(part.content);
    if (part.name == "auto_tag") upload.auto_tag = part.content == "1" || part.content == "true";
  }
  if (!upload.content) return AppError::bad_request("Missing file field");

  db::Library& library = *state.libraries.primary();
  const auto visible = VARNICA_TRY(visible_directories(state, library, request.peer_ip));
  const auto outcome = VARNICA_TRY(services::images::import_upload(
      state.events->library, library, state.task_queue_control->wake, visible, upload));
  auto opt = [](const auto& v) { return v ? json(*v) : json(); };
  return http::json_response(
      {{"directory_id", outcome.directory_id},
       {"filename", opt(outcome.import.filename)},
       {"image_id", opt(outcome.import.image_id)},
       {"message", opt(outcome.import.message)},
       {"status", std::string(services::importer::import_status_text(outcome.import.status))}});
}

}  // namespace varnica::routes::images
