/*
 * Answers two questions about a video in the watched folders: its stream properties and its
 * measured audio gain. Both handlers pass the client's path through validate_watched_path before
 * the file is read. They differ on refusals: video_info returns the error, while audio_gain folds
 * it into a null gain.
 */
#include "routes/settings/routes.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "playback/watched_path.hpp"
#include "routes/settings/record_answer.hpp"
#include "services/transcode/video_info.hpp"

#include <cmath>

namespace varnica::routes::settings {
using nlohmann::ordered_json;

namespace {

// Keeps two decimals: 24000/1001, about 23.976, becomes 23.98. A rate that is infinite or NaN
// becomes null, which JSON can carry.
ordered_json rounded(double fps) {
  const double r = std::round(fps * 100) / 100;
  return std::isfinite(r) ? ordered_json(r) : ordered_json(nullptr);
}

ordered_json video_info_answer(const std::string& path) {
  const auto info = services::transcode::read_video_stream_info(path);
  // A failed probe is still a normal answer with success set to false, so the client must read
  // that member and not rely on the HTTP status.
  if (!info) return {{"success", false}, {"error", info.error().message}};
  return {{"success", true},
          {"codec", info->codec},
          {"width", info->width},
          {"height", info->height},
          {"duration", info->duration ? ordered_json(*info->duration) : ordered_json(nullptr)},
          {"pix_fmt", info->pix_fmt},
          {"is_vfr", info->is_vfr},
          {"r_frame_rate", info->r_frame_rate},
          {"avg_frame_rate", info->avg_frame_rate},
          {"r_fps", rounded(info->r_fps)},
          {"avg_fps", rounded(info->avg_fps)}};
}

}  // namespace

AppResult<http::Response> video_info(const http::Request& request, app::AppState& state) {
  auto body = http::JsonFields::from(request);
  if (!body) return body.error();
  auto file_path = body->text("file_path");
  if (!file_path) return file_path.error();
  VARNICA_TRY(playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      *file_path));
  return record_answer(video_info_answer(*file_path));
}

AppResult<http::Response> audio_gain(const http::Request& request, app::AppState& state) {
  auto body = http::json_body(request);
  if (!body) return body.error();
  // Gives each outcome below one shape: gain_db holds a finite number or null.
  auto answer = [](std::optional<double> gain) {
    return http::json_response(
        {{"gain_db", gain && std::isfinite(*gain) ? nlohmann::json(*gain) : nullptr}});
  };
  // Only a body that json_body rejects produces an error; valid JSON of another shape, such as a
  // list, yields a null gain.
  if (!body->is_object()) return answer(std::nullopt);
  const auto file_path = body->find("file_path");
  if (file_path == body->end() || !file_path->is_string()) return answer(std::nullopt);
  // Refers to the text inside body without a copy, so body must stay alive and unchanged until the
  // measurement ends.
  const std::string& path = file_path->get_ref<const std::string&>();
  const auto checked = playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      path);
  if (!checked) return answer(std::nullopt);
  return answer(services::transcode::measure_audio_gain(path));
}

}  // namespace varnica::routes::settings
