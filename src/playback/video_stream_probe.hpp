// The size and frame rate of a video file's first video stream, asked of ffprobe. Blocking
// while ffprobe runs; callable from any thread.
#pragma once
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::playback {

struct VideoStreamInfo {
  // As the stream is shown: swapped when its display matrix turns it a quarter.
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::optional<double> fps;  // when the stream names a usable rate
};

// Reads ffprobe's JSON answer for "-select_streams v:0 -show_entries
// stream=width,height,r_frame_rate,avg_frame_rate:stream_side_data=rotation". Errors (Other, with
// these texts): "Failed to parse ffprobe output: ...", "No video stream found", "Missing width in
// ffprobe output", "Missing height in ffprobe output".
Result<VideoStreamInfo> parse_video_stream_probe(std::string_view json_text);

// Runs ffprobe on `path` and reads its answer. Besides the parse errors: "Failed to run
// ffprobe: ..." when it cannot start, "ffprobe error: ..." (its trimmed standard error) when
// it exits with another status than 0, "ffprobe error: timed out" past `time_limit`.
Result<VideoStreamInfo> probe_video_stream(
    const std::string& path, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace varnica::playback
