// What FFmpeg is told to do for an HLS transcode: the quality a preset stands for, the
// facts learnt of the source, the argument list of the conversion and the gain that a
// measured audio peak turns into. Pure functions (build_transcode_args reads the cached
// encoder capabilities only through its argument); safe on any thread.
#pragma once
#include "services/transcode/ffmpeg_probe.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::transcode {

struct TranscodeQuality {
  std::optional<std::string> resolution;     // "480p", "720p", "1080p", "1440p" or "4k"
  std::optional<std::string> video_bitrate;  // FFmpeg's notation ("8M"), passed unchanged
  bool stream_copy = false;                  // copy the streams into HLS, no re-encode
};

// The quality of a `quality_preset` text, compared exactly; any other text or none keeps
// the source size with the encoder's quality setting.
TranscodeQuality quality_from_preset(const std::optional<std::string>& preset);

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The target size of the quality's resolution label; nothing for no or an unknown label.
std::optional<Resolution> target_resolution(const TranscodeQuality& quality);

// What a start learns of its source; a question ffprobe cannot answer keeps its default.
struct SourceInfo {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  double duration = 0;  // seconds
  double fps = 30;
  bool has_audio = true;
};

// The whole command line, "ffmpeg" first: a stream copy into fragmented-MP4 HLS, or an
// H.264 encode (NVENC when `caps` has it, the GPU path when it has all three flags) into
// MPEG-TS HLS, both writing "playlist.m3u8" and "segment_%d" files into `output_dir`.
// A gain below -0.5 dB adds a volume filter (and logs it).
std::vector<std::string> build_transcode_args(
    const std::string& source, const std::filesystem::path& output_dir, double start_position,
    const TranscodeQuality& quality, bool force_cfr, const SourceInfo& source_info,
    std::optional<double> gain_db, const EncoderCaps& caps);

// The attenuation that brings a peak of `peak_db` dBFS down to -2 dBFS: -2 - peak limited
// to -12..0 (a quieter file is never raised).
double gain_for_peak(double peak_db);
// The gain from the standard error of a volumedetect run: its first "max_volume: N dB";
// nothing when there is none or the number does not read.
std::optional<double> gain_from_volumedetect(std::string_view stderr_text);

// A number in the shortest decimal form that reads back exactly ("30", "29.97002997002997").
std::string shortest_decimal(double value);

}  // namespace varnica::services::transcode
