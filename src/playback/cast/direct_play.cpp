/*
 * Decides whether a Chromecast can play a file untouched and works out the small pieces a cast
 * request needs. check_direct_play runs ffprobe twice, for the container with the first video
 * stream and then for the first audio stream, and hands both texts to direct_play_verdict, which
 * does no I/O and returns the first reason it finds against direct play. The other public
 * functions turn a path, a settings section or a stream address into a title, an extension, a
 * frame rate or a new address. No state is kept between calls, and unusable input ends in a
 * reason, an empty result or a default.
 */
#include "playback/cast/direct_play.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "services/transcode/ffmpeg_probe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <vector>

namespace varnica::playback::cast {
namespace {

using nlohmann::json;

// A missing member and one that is no string both read as "", so a caller that compares with a
// required name refuses them without a separate test.
std::string lower_text(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return ascii_lower(it->get_ref<const std::string&>());
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  // Cannot fail here: the search above has already found a character to keep.
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "30fps" ends early and gives nothing.
std::optional<double> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "num/den" or a plain number; 30 for a text that reads as neither.
double frame_rate(std::string_view text) {
  // "30000/1001" gives about 29.97. A zero denominator, as in "0/0", falls through to 30, which
  // passes both frame rate limits of direct_play_verdict.
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto num = decimal(text.substr(0, slash));
    const auto den = decimal(text.substr(slash + 1));
    if (num && den && *den > 0) return *num / *den;
  } else if (const auto v = decimal(text)) {
    return *v;
  }
  return 30.0;
}

// Missing, non-integer, zero and negative values all become 0, so the caller needs one test for an
// unusable dimension.
std::int64_t positive_integer(const json& stream, std::string_view key) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<std::int64_t>();
  return v > 0 ? v : 0;
}

platform::ProcessOptions probe_options(std::chrono::milliseconds limit) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::OutputMode::Capture;
  o.time_limit = limit;
  // At most 1 MiB (1,048,576 bytes) of output, far more than the few fields asked for.
  o.max_output_bytes = 1 << 20;
  return o;
}

}  // namespace

// The checks run from container to video to audio and stop at the first failure, so the reason
// names one obstacle even when a file has several.
std::optional<std::string> direct_play_verdict(std::string_view video_json,
                                               std::string_view audio_codec) {
  json probe;
  try {
    probe = json::parse(video_json);
  } catch (const json::exception& e) {
    return fmt::format("ffprobe JSON parse failed: {}", e.what());
  }
  if (!probe.is_object()) return "ffprobe JSON parse failed: not an object";
  // The default covers a missing "format"; one that is present but no object is replaced by an
  // empty object below. Both end as an empty name list and so as a refused container.
  const json format = probe.value("format", json::object());
  bool mp4 = false;
  std::string_view names = "";
  const std::string format_name =
      lower_text(format.is_object() ? format : json::object(), "format_name");
  // A view into format_name, which must therefore outlive the loop.
  names = format_name;
  // The format name is a comma-separated list and one known name is enough. "mov,mp4,m4a" matches
  // at once; "matroska,webm" is cut after the comma, leaves "webm", finds no further comma and
  // ends without a match.
  while (!mp4) {
    const auto comma = names.find(',');
    const std::string name = trimmed(names.substr(0, comma));
    for (std::string_view ok : {"mov", "mp4", "m4a", "3gp", "3g2", "mj2"}) mp4 = mp4 || name == ok;
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  if (!mp4) return "container is not MP4/MOV";
  const auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array() || streams->empty() ||
      !(*streams)[0].is_object())
    return "no video stream";
  const json& video = (*streams)[0];
  if (lower_text(video, "codec_name") != "h264") return "video codec is not H.264";
  const std::string profile = lower_text(video, "profile");
  // Matched as parts of the name: "high 10" and "high 4:2:2" are refused, "main" and "high" pass.
  // A missing profile is "" and passes too, leaving the decision to the pixel format.
  for (std::string_view bad : {"10", "4:2:2", "4:4:4"}) {
    if (profile.find(bad) != std::string::npos)
      return "H.264 profile is not broadly Chromecast-safe";
  }
  const std::string pix = lower_text(video, "pix_fmt");
  // Unlike the profile, a missing pixel format is refused, because "" equals none of the accepted
  // names.
  if (pix != "yuv420p" && pix != "yuvj420p" && pix != "nv12")
    return "pixel format is not 8-bit 4:2:0";
  // The level is ten times the H.264 number: 41 is 4.1 and passes, 42 is 4.2 and does not. A file
  // without an integer level is not refused for it.
  if (const auto level = video.find("level");
      level != video.end() && level->is_number_integer() && level->get<std::int64_t>() >= 42)
    return "H.264 level is above 4.1";
  const auto width = positive_integer(video, "width");
  const auto height = positive_integer(video, "height");
  if (width == 0 || height == 0) return "missing video dimensions";
  // The limits are for a landscape picture: 1920x1080 passes, while an upright 1080x1920 is
  // refused for its height.
  if (width > 1920 || height >= 1081) return "resolution is above 1080p";
  // The extra half frame lets rates that average slightly above 30 or 60 pass. The height picks
  // the limit: 1080 lines at 59.94 are refused, 720 lines at 59.94 pass. A stream without a rate
  // text skips both tests.
  if (const auto rate = video.find("avg_frame_rate"); rate != video.end() && rate->is_string()) {
    const double fps = frame_rate(rate->get<std::string>());
    if (height > 720 && fps > 30.5) return "1080p frame rate is above 30 fps";
    if (height <= 720 && fps > 60.5) return "720p frame rate is above 60 fps";
  }
  // Program output ends in a line break, so "aac\n" has to be trimmed before it can equal "aac".
  const std::string audio = ascii_lower(trimmed(audio_codec));
  if (!audio.empty() && audio != "aac" && audio != "mp3") return "audio codec is not AAC/MP3";
  return std::nullopt;
}

// The audio run starts after the video run has succeeded, and the limit applies to each run, so a
// call can block for about twice `limit`.
std::optional<std::string> check_direct_play(const std::string& ffprobe, const std::string& path,
                                             std::chrono::milliseconds limit) {
  const std::string file = services::transcode::ffmpeg_file_argument(path);
  // Selecting v:0 leaves at most one entry in "streams", which is why the verdict looks at the
  // first one. A file without video gives an empty list and the reason "no video stream".
  const auto video = platform::run_process(
      ffprobe,
      {"-v", "error", "-show_entries",
       "format=format_name:stream=codec_name,profile,level,pix_fmt,width,height,avg_frame_rate",
       "-select_streams", "v:0", "-of", "json", file},
      probe_options(limit));
  if (!video) return "ffprobe failed: " + video.error().message;
  // Dividing by 1000.0 keeps fractions: a limit of 1500 ms is reported as 1.5 s.
  if (video->timed_out)
    return fmt::format("ffprobe failed: timed out after {} s", limit.count() / 1000.0);
  if (video->exit_code != 0) return "ffprobe returned an error";
  const auto audio =
      platform::run_process(ffprobe,
                            {"-v", "error", "-select_streams", "a:0", "-show_entries",
                             "stream=codec_name", "-of", "csv=p=0", file},
                            probe_options(limit));
  if (!audio) return "audio ffprobe failed: " + audio.error().message;
  if (audio->timed_out)
    return fmt::format("audio ffprobe failed: timed out after {} s", limit.count() / 1000.0);
  return direct_play_verdict(video->stdout_bytes, utf8_lossy(audio->stdout_bytes));
}

std::string cast_title(std::int64_t image_id, std::string_view file_path) {
  const std::string base = fmt::format("Varnica #{}", image_id);
  const std::filesystem::path name = std::filesystem::path(std::string(file_path)).filename();
  const std::string stem = name.stem().string();
  // A stem that is not valid UTF-8 is left out, since the title travels in a JSON body. For image
  // 7, "/a/clip.mp4" gives "Varnica #7 - clip".
  if (name.empty() || stem.empty() || !is_valid_utf8(stem)) return base;
  return base + " - " + stem;
}

std::string direct_file_extension(std::string_view file_path) {
  const std::string name = std::filesystem::path(std::string(file_path)).filename().string();
  const auto dot = name.rfind('.');
  // Three cases get the default: no dot ("clip"), a leading dot alone (".hidden") and nothing
  // after the dot ("clip."). "a.b.MKV" gives ".MKV".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return ".mp4";
  const std::string ext = name.substr(dot);
  return is_valid_utf8(ext) ? ext : ".mp4";
}

std::optional<std::uint32_t> svp_target_fps(const nlohmann::json& section) {
  if (!section.is_object()) return std::nullopt;
  const auto it = section.find("target_fps");
  if (it == section.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer is true for unsigned values as well, and
  // one above the signed 64-bit range would not survive the signed read below.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= 0xFFFFFFFFull ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v))
                              : std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 && v <= 0xFFFFFFFFll ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v))
                                       : std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view text = it->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  // One "+" has been removed, so a second sign is refused here: "+60" gives 60, "++60" and "+-60"
  // nothing.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number beyond 32 bits, such as "4294967296", sets ec, and trailing text leaves `end` short
  // of the end; both give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::pair<std::string, std::string>> rewrite_svp_stream_url(
    std::string_view stream_url, std::string_view ip, std::uint16_t port) {
  constexpr std::string_view kSvpStream = "/svp/stream/";
  const auto at = stream_url.find(kSvpStream);
  if (at == std::string_view::npos) return std::nullopt;
  // What precedes the marker, such as scheme, host and port, is dropped.
  // "/svp/stream/abc/seg/1.ts" splits at the first slash into the id "abc" and the rest
  // "seg/1.ts", which may hold further slashes.
  const std::string_view rest = stream_url.substr(at + kSvpStream.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size())
    return std::nullopt;
  const std::string id(rest.substr(0, slash));
  return std::pair{id, fmt::format("http://{}:{}/api/settings/svp/stream/{}/{}", ip, port, id,
                                   rest.substr(slash + 1))};
}

}  // namespace varnica::playback::cast
