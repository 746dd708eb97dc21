// What FFmpeg and ffprobe offer on this machine, and the basic facts of one video file.
// Every answer but `probe_video` is computed once per `FfmpegTools` object, by its first
// reader (others wait), and kept. All members are safe to call from any thread; they block
// while a child process runs.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::transcode {

struct EncoderCaps {
  bool nvenc = false;         // the h264_nvenc encoder works
  bool cuda_hwaccel = false;  // CUDA hardware decoding works
  bool scale_cuda = false;    // the scale_cuda filter works
};

struct VideoProbe {
  // Of the first video stream as it is shown: the sides are swapped when its display matrix
  // turns it a quarter, as FFmpeg's own autorotation does.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double duration = 0;  // of the container, in seconds
};

class FfmpegTools {
 public:
  // The programs are looked up on PATH when they hold no "/".
  explicit FfmpegTools(std::string ffmpeg = "ffmpeg", std::string ffprobe = "ffprobe");
  FfmpegTools(const FfmpegTools&) = delete;
  FfmpegTools& operator=(const FfmpegTools&) = delete;

  // The instance of the process, with the programs of PATH.
  static FfmpegTools& shared();

  const std::string& ffmpeg_program() const { return ffmpeg_; }

  // True when "ffmpeg -version" exits with status 0.
  bool ffmpeg_available();
  // True when "ffprobe -version" exits with status 0.
  bool ffprobe_available();
  // "-hwaccel", "cuda" when FFmpeg lists CUDA and a CUDA device can really be opened,
  // else empty. Goes before the first input of an FFmpeg command line.
  const std::vector<std::string>& hwaccel_args();
  // Each flag only when FFmpeg lists the feature and a tiny run with it succeeds. The first
  // call logs the "Hardware caps" line.
  EncoderCaps encoder_caps();
  // Width, height and duration of `path`, or nothing when ffprobe is missing, fails or
  // leaves out any of the three. Not cached.
  std::optional<VideoProbe> probe_video(const std::string& path);

 private:
  bool cuda_device_works();
  bool listed(const std::string& listing_arg, std::string_view needle, bool require_success);
  bool trial_run(const std::vector<std::string>& args);

  std::string ffmpeg_;
  std::string ffprobe_;
  std::once_flag ffmpeg_once_, ffprobe_once_, hwaccel_once_, caps_once_, cuda_once_;
  bool ffmpeg_available_ = false;
  bool ffprobe_available_ = false;
  bool cuda_device_works_ = false;
  std::vector<std::string> hwaccel_args_;
  EncoderCaps caps_;
};

// The shared instance's answers.
bool ffmpeg_available();
bool ffprobe_available();
const std::vector<std::string>& hwaccel_args();
EncoderCaps encoder_caps();
std::optional<VideoProbe> probe_video(const std::string& path);

// A file path as FFmpeg and ffprobe must be given it: a relative path gets "./" in front, so
// that a name beginning with "-" is not read as an option nor "name:" as a protocol.
std::string ffmpeg_file_argument(const std::string& path);

// Whether an ffprobe stream object's display matrix ("side_data_list" with a "rotation") turns
// it by 90 or 270 degrees. FFmpeg autorotates only by whole quarter turns (within a degree), so
// other angles leave the frame as it is.
bool display_turned_a_quarter(const nlohmann::json& stream);

// Reads ffprobe's JSON answer: the first stream's integer width and height (swapped for a
// rotation of 90 or 270 degrees in its side data) and the format's duration given as a text;
// nothing when any is missing or ill-typed.
std::optional<VideoProbe> parse_video_probe(std::string_view json_text);

}  // namespace varnica::services::transcode
