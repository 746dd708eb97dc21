// What a Chromecast can play as it is, and the small pure rules of preparing a cast: the
// direct-play verdict of two ffprobe answers, the title, the address segment of a direct
// file, the SVP target and the rewrite of an SVP stream address. All functions are safe on
// any thread; only check_direct_play runs programs (and blocks while they run).
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnica::playback::cast {

// The reason a Chromecast cannot play the file directly, or nothing when it can. `video_json`
// is ffprobe's JSON of the format name and the first video stream; `audio_codec` the text
// ffprobe printed for the first audio stream (empty: no audio).
std::optional<std::string> direct_play_verdict(std::string_view video_json,
                                               std::string_view audio_codec);

// Runs the two ffprobe runs of `path` (each killed after `limit`) and gives their verdict;
// a run that cannot start, fails or overruns is a reason too.
std::optional<std::string> check_direct_play(
    const std::string& ffprobe, const std::string& path,
    std::chrono::milliseconds limit = std::chrono::seconds(15));

// "Varnica #{image_id} - {stem}", or "Varnica #{image_id}" when the path has no file name.
std::string cast_title(std::int64_t image_id, std::string_view file_path);

// ".ext" of the file name (its case kept), or ".mp4" when it has none (no dot, or only a
// leading one).
std::string direct_file_extension(std::string_view file_path);

// The `svp` section's `target_fps` as a 32-bit count: a JSON integer, or decimal digits with
// an optional "+"; nothing for anything else.
std::optional<std::uint32_t> svp_target_fps(const nlohmann::json& section);

// The SVP stream id and "http://{ip}:{port}/api/settings/svp/stream/{id}/{rest}" of the
// add-on's "/svp/stream/{id}/{rest}" address; nothing without both parts.
std::optional<std::pair<std::string, std::string>> rewrite_svp_stream_url(
    std::string_view stream_url, std::string_view ip, std::uint16_t port);

}  // namespace varnica::playback::cast
