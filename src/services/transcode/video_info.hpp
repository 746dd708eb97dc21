// The facts of one file that the video-info and audio-gain answers report: the first video
// stream as ffprobe reads it, and the audio peak's attenuation. Their children run at most
// one per core; further callers wait for a slot. Blocking; callable from any thread.
#pragma once
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::transcode {

struct VideoStreamInfo {
  std::string codec;  // empty when ffprobe names none
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::optional<double> duration;  // when the stream gives a finite one
  std::string pix_fmt;
  std::string r_frame_rate;  // ffprobe's texts, "0/1" when missing
  std::string avg_frame_rate;
  double r_fps = 0;  // the texts read by frame_rate_value
  double avg_fps = 0;
  bool is_vfr = false;  // is_variable_frame_rate of the two
};

// The first video stream of the file at `path`, read by one ffprobe run of at most 30 s.
// An error's message is the answer's text: "File not found", "Failed to run ffprobe: ...",
// "ffprobe error: ..." (its stderr, or the time-out), "Failed to parse ffprobe output: ..."
// or "No video stream found".
Result<VideoStreamInfo> read_video_stream_info(const std::string& path);

// detect_audio_peak of the file within 60 s.
std::optional<double> measure_audio_gain(const std::string& path);

// A frame-rate text as frames per second: "num/den" (a part that does not read counts as 0
// over 1; a denominator of 0 gives 0) or a plain number (0 when it does not read).
double frame_rate_value(std::string_view text);

// Whether a stream of real rate `r` and average rate `a` (frames per second) varies its rate:
// r more than twice a, or r a common high rate and more than 1.5 times a.
bool is_variable_frame_rate(double r, double a);

}  // namespace varnica::services::transcode
