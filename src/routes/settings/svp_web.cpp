/*
 * Lets a client play a web video through yt-dlp: it starts downloads, reports on them by id and
 * checks a URL for DRM. start_web_play turns the request into a job, gives it a fresh id and a
 * folder under the data directory, and submits it to the runner held in the app state. The answer
 * carries that id, which the client passes back to get_web_download_status. When the job reports
 * its file ready, its callback posts the path to the SVP sidecar, so playback there needs no
 * second request from the client.
 */
#include "playback/svp_web.hpp"
#include "addons/manager.hpp"
#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "http/readers.hpp"
#include "routes/settings/svp.hpp"
#include "services/http_client.hpp"
#include "services/task_queue/addons.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <system_error>

namespace varnica::routes::settings {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kSvpWebLog = "varnica_lib::routes::svp_web";
constexpr std::string_view kUrlEmpty = "URL cannot be empty";

// A URL of nothing but white space counts as empty, so "  " is refused like "".
bool blank(std::string_view url) {
  return trim_unicode_space(url).empty();
}

// Hands a finished download to the SVP sidecar's play, when the add-on runs; what it answers
// is not looked at (the record already shows the file).
void start_svp_stream(const varnica::addons::AddonManager& addons,
                      const services::HttpClient& client, const std::string& file) {
  const auto base = addons.sidecar_base_url(kSvpAddon);
  // Without a sidecar address there is nowhere to post, and the finished download simply stays as
  // it is.
  if (!base) return;
  log_info(kSvpWebLog,
           fmt::format("[SVP Web] Download complete, starting SVP stream for: {}", file));
  services::OutgoingRequest out;
  out.method = "POST";
  out.url = services::task_queue::sidecar_url(*base, "/svp/play");
  out.headers = addons.lookup().json_headers(kSvpAddon);
  // File names need not be valid UTF-8. With the default handler dump would throw on such bytes;
  // here they are replaced.
  out.body = json{{"file_path", file}}.dump(-1, ' ', false, json::error_handler_t::replace);
  (void)client.send(out);
}

}  // namespace

AppResult<http::Response> start_web_play(const http::Request& request, app::AppState& state) {
  const auto fields = VARNICA_TRY(http::JsonFields::from(request));
  const std::string url = VARNICA_TRY(fields.text("url"));
  const std::string quality = VARNICA_TRY(fields.optional_text("quality")).value_or("720p");
  // Tested before the URL, so a machine without yt-dlp answers 503 even when the URL is blank.
  if (!playback::yt_dlp_available()) {
    return AppError::service_unavailable(
        "yt-dlp is not installed or not found in PATH. Install it with: pip install yt-dlp");
  }
  if (blank(url)) return AppError::bad_request(std::string(kUrlEmpty));
  const auto id = random_uuid_v4();
  if (!id) return AppError::internal("No random source for the download id");
  const fs::path folder = state.data_dir() / playback::kWebDownloadsFolder;
  std::error_code ec;
  // A folder that already exists is not an error, so repeated downloads pass. The error_code
  // overload reports a failure here instead of throwing out of the handler.
  fs::create_directories(folder, ec);
  if (ec) return AppError::internal("IO error: " + ec.message());
  playback::WebDownloadJob job{*id, url, quality, folder, nullptr};
  // Copies the two handles out of state, so the callback keeps no reference to the handler's
  // arguments.
  job.on_ready = [addons = state.addons, client = state.http_client](const std::string& file) {
    start_svp_stream(*addons, *client, file);
  };
  // The job is moved away here. Its id was copied in, so *id can still be used for the answer
  // below.
  const auto status = state.web_download_runner->submit(std::move(job));
  if (!status) return AppError::service_unavailable(status.error());
  return http::json_response(
      {{"download_id", *id}, {"status", playback::web_download_status_name(*status)}});
}

AppResult<http::Response> get_web_download_status(const http::Request& request,
                                                  app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "download_id"));
  const auto record = state.web_downloads->get(id);
  if (!record) return AppError::not_found(fmt::format("Download '{}' not found", id));
  return http::json_response(playback::web_download_json(id, *record));
}

AppResult<http::Response> check_web_drm(const http::Request& request, app::AppState&) {
  const std::string url = VARNICA_TRY(http::QueryReader(request).text("url"));
  if (!playback::yt_dlp_available()) {
    return AppError::service_unavailable("yt-dlp is not installed or not found in PATH");
  }
  if (blank(url)) return AppError::bad_request(std::string(kUrlEmpty));
  return http::json_response(VARNICA_TRY(playback::check_web_drm(url)));
}

}  // namespace varnica::routes::settings
