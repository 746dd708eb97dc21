/*
 * Turns one queued image into stored automatic tags by way of a tagging sidecar reached over HTTP.
 * The task resolves the image to a file on disk, posts that path to the sidecar, validates the
 * JSON answer and hands the result to the persistence code. Control runs straight down with early
 * returns, so a failure before the last step leaves the stored tags as they were. The sidecar gets
 * a restart at two points: when its status is not running, and when a request gets no response.
 */
#include "services/task_queue/tag_task.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "services/http_client.hpp"
#include "services/folder_store/tag_rows.hpp"
#include "services/importer/file_identity.hpp"
#include "services/tags/names.hpp"
#include "services/task_queue/control.hpp"
#include "services/task_queue/payload.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

namespace varnica::services::task_queue {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// Counted in characters, not bytes, because truncate_chars skips UTF-8 continuation bytes; it
// bounds how much of a failed response's body ends up in the error text.
constexpr std::size_t kErrorBodyLimit = 2048;
}

AppResult<std::string> find_tag_source_file(db::Library& library, std::int64_t directory_id, std::int64_t image_id) {
  const auto none = [&] {
    return AppError::not_found(fmt::format("No available file for image {} in directory {}", image_id, directory_id));
  };
  // Filled inside the inner scope so that the store handle is released before the disk is probed,
  // which can be slow.
  std::vector<std::string> paths;
  {
    auto store = VARNICA_TRY(folder_store::open_folder(library, directory_id, none()));
    paths = VARNICA_TRY(folder_store::available_file_paths(store, image_id));
  }
  for (const auto& path : paths) {
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception, so an
    // unreadable path just moves the search on to the next one.
    if (fs::is_regular_file(path, ec)) return path;
  }
  return none();
}

// One bad element rejects the whole answer, so a partly valid list is never stored.
AppResult<std::vector<TagPrediction>> parse_tag_predictions(const json& tags) {
  std::map<std::string, TagPrediction> kept;
  for (const json& element : tags) {
    const auto name_it = element.is_object() ? element.find("name") : element.end();
    if (!element.is_object() || name_it == element.end() || !name_it->is_string())
      return AppError::internal("Auto Tagger returned a tag without a name");
    std::string name(trim_unicode_space(name_it->get<std::string>()));
    // Runs after the trim, so outer blanks vanish while inner spaces become underscores: " long
    // hair " gives "long_hair".
    std::replace(name.begin(), name.end(), ' ', '_');
    if (name.empty()) return AppError::internal("Auto Tagger returned a tag without a name");

    const auto conf_it = element.find("confidence");
    // The order of the tests matters: get<double>() throws on a value that is not a number, so
    // is_number() has to come first. The integers 0 and 1 pass too.
    const bool valid = conf_it != element.end() && conf_it->is_number() && std::isfinite(conf_it->get<double>()) &&
                       conf_it->get<double>() >= 0.0 && conf_it->get<double>() <= 1.0;
    if (!valid) return AppError::internal(fmt::format("Auto Tagger returned invalid confidence for tag '{}'", name));
    const double confidence = conf_it->get<double>();

    // A category that is absent or not a string falls back to the default, while a string outside
    // the known categories fails the answer.
    std::string category(tags::kDefaultTagCategory);
    if (const auto cat_it = element.find("category"); cat_it != element.end() && cat_it->is_string()) {
      category = cat_it->get<std::string>();
      if (!tags::is_tag_category(category))
        return AppError::internal(fmt::format("Auto Tagger returned invalid category '{}' for tag '{}'", category, name));
    }
    auto [it, fresh] = kept.try_emplace(name, TagPrediction{name, category, confidence});
    // The strict comparison keeps the earlier entry on a tie. With confidences 0.4, 0.9, 0.9 for
    // one name the second stays, and its category comes along with it.
    if (!fresh && confidence > it->second.confidence) it->second = TagPrediction{name, category, confidence};
  }
  std::vector<TagPrediction> out;
  for (auto& [name, p] : kept) out.push_back(std::move(p));
  return out;
}

AppResult<void> run_tag_task(db::Library& library, const json& payload, const AddonLookup& addons) {
  const auto image_id = payload_int(payload, "image_id");
  if (!image_id) return AppError::internal("Missing image_id in tag task");
  const auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) return AppError::internal("Missing directory_id in tag task");
  const std::int64_t d = *directory_id, i = *image_id;

  const std::string path = VARNICA_TRY(find_tag_source_file(library, d, i));
  std::error_code ec;
  if (!fs::exists(path, ec))
    return AppError::not_found(fmt::format("Tag task file is missing for directory {}, image {}: {}", d, i, path));
  // Decided before the tagger's status is read, so a video task succeeds even while the tagger is
  // stopped.
  if (importer::is_video_file(path)) return {};

  // A tagger that ended unasked is started again once before the task counts a failure.
  AddonStatus status = addons.status_of(kAutoTaggerAddon);
  if (status.state != AddonState::Running) {
    addons.restart_exited(kAutoTaggerAddon);
    // The earlier status is a snapshot, so it is read again; this second reading decides whether
    // the task goes on.
    status = addons.status_of(kAutoTaggerAddon);
  }
  if (status.state != AddonState::Running) {
    return AppError::internal(fmt::format("Auto Tagger is not running for directory {}, image {} (status: {})", d, i,
                                          addon_status_text(status)));
  }

  const HttpClient client;
  // Called anew for each attempt, so the retry uses the URL reported after the restart.
  const auto base_url = [&]() -> AppResult<std::string> {
    if (auto base = addons.url_of(kAutoTaggerAddon)) return std::move(*base);
    return AppError::internal(fmt::format("Auto Tagger URL is unavailable for directory {}, image {}", d, i));
  };
  // Each launch has its own token, so the request is built afresh for a restarted tagger.
  const auto predict = [&](const std::string& base) {
    OutgoingRequest request;
    request.method = "POST";
    request.url = sidecar_url(base, "/predict");
    request.headers = addons.json_headers(kAutoTaggerAddon);
    // A name that is not UTF-8 travels as \udcXX escapes, so the sidecar opens the same bytes.
    request.body = fmt::format(R"({{"file_path":{},"image_id":{}}})", json_string_escaping_bytes(path), i);
    request.timeout = kTaggerTimeout;
    return client.send(request);
  };
  auto response = predict(VARNICA_TRY(base_url()));
  // Unreachable because it has just died: its end may not have been seen yet.
  if (!response && addons.restart_exited(kAutoTaggerAddon)) response = predict(VARNICA_TRY(base_url()));
  if (!response) {
    return AppError::internal(
        fmt::format("Failed to reach Auto Tagger for directory {}, image {}: {}", d, i, response.error().message));
  }
  // An HTTP error status is not retried here. A 204 passes this test but then fails in the parser,
  // which rejects an empty body.
  if (response->head.status < 200 || response->head.status > 299) {
    return AppError::internal(fmt::format("Auto Tagger returned {} for directory {}, image {}: {}",
                                          status_with_reason(response->head.status), d, i,
                                          truncate_chars(response->body, kErrorBodyLimit)));
  }
  json answer;
  try {
    answer = json::parse(response->body);
  } catch (const json::exception& e) {
    return AppError::internal(
        fmt::format("Failed to parse Auto Tagger response for directory {}, image {}: {}", d, i, e.what()));
  }
  const auto tags_it = answer.is_object() ? answer.find("tags") : answer.end();
  if (!answer.is_object() || tags_it == answer.end() || !tags_it->is_array())
    return AppError::internal(fmt::format("Auto Tagger response omitted tags for directory {}, image {}", d, i));

  // Validation finishes before anything is written. An empty tags array is valid and clears the
  // image's automatic links.
  const auto predictions = VARNICA_TRY(parse_tag_predictions(*tags_it));
  VARNICA_TRY_VOID(persist_tag_predictions(library, d, i, predictions));
  log_info(kLogTarget, fmt::format("[TaskQueue] Tagged directory #{} image #{} with {} automatic tags", d, i,
                                   tags_it->size()));
  return {};
}

}  // namespace varnica::services::task_queue
