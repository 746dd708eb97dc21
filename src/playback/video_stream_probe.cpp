/*
 * Turns one ffprobe run into a picture size and an optional frame rate. The run's captured output
 * goes to the JSON reader, which can also be used alone on text already at hand. Width and height
 * are required and end the reading with an error when unusable, while an unusable rate only leaves
 * fps empty. No state is kept between calls.
 */
#include "playback/video_stream_probe.hpp"

#include "platform/process.hpp"
#include "services/transcode/ffmpeg_probe.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace varnica::playback {
using nlohmann::json;

namespace {

// The number must fill the whole text: from_chars stops at the first character it cannot use, so
// "25" is read but "25 fps" and an empty text give nothing.
std::optional<double> read_number(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "num/den" (both numbers, den above 0) or a plain number.
std::optional<double> read_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return read_number(text);
  const auto num = read_number(text.substr(0, slash));
  const auto den = read_number(text.substr(slash + 1));
  // ffprobe writes "0/0" for an unknown rate; refusing a zero denominator here keeps the division
  // below defined. "30000/1001" passes and gives about 29.97.
  if (!num || !den || *den <= 0) return std::nullopt;
  return *num / *den;
}

std::optional<std::uint64_t> dimension(const json& stream, const char* key) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so a signed
  // value still needs the check below before the cast, which would turn -1 into a huge size.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

Result<VideoStreamInfo> parse_video_stream_probe(std::string_view json_text) {
  json answer;
  try {
    answer = json::parse(json_text);
  } catch (const json::exception& e) {
    return Error::other(std::string("Failed to parse ffprobe output: ") + e.what());
  }
  // The order matters: "streams" is looked up by key only once the answer is known to be an object
  // that has it.
  if (!answer.is_object() || !answer.contains("streams") || !answer["streams"].is_array() ||
      answer["streams"].empty()) {
    return Error::other("No video stream found");
  }
  const json& stream = answer["streams"][0];
  if (!stream.is_object()) return Error::other("No video stream found");
  const auto width = dimension(stream, "width");
  if (!width) return Error::other("Missing width in ffprobe output");
  const auto height = dimension(stream, "height");
  if (!height) return Error::other("Missing height in ffprobe output");
  VideoStreamInfo info{*width, *height, std::nullopt};
  // Swapped only after both sizes are read: a 1920x1080 stream turned a quarter is reported as
  // 1080x1920.
  if (services::transcode::display_turned_a_quarter(stream)) std::swap(info.width, info.height);
  const auto r = stream.find("r_frame_rate");
  const auto avg = stream.find("avg_frame_rate");
  // The choice goes by which field holds text, so avg_frame_rate is read only when r_frame_rate is
  // absent or not a string.
  if (r != stream.end() && r->is_string()) {
    info.fps = read_rate(r->get_ref<const std::string&>());
  } else if (avg != stream.end() && avg->is_string()) {
    info.fps = read_rate(avg->get_ref<const std::string&>());
  }
  return info;
}

Result<VideoStreamInfo> probe_video_stream(const std::string& path,
                                           std::optional<std::chrono::milliseconds> time_limit) {
  platform::ProcessOptions opts;
  opts.time_limit = time_limit;
  opts.stdout_mode = platform::OutputMode::Capture;
  opts.stderr_mode = platform::OutputMode::Capture;
  auto run = platform::run_process(
      "ffprobe",
      {"-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,r_frame_rate,avg_frame_rate:stream_side_data=rotation", "-of", "json",
       services::transcode::ffmpeg_file_argument(path)},
      opts);
  if (!run) return Error::other("Failed to run ffprobe: " + run.error().message);
  // Tested before the exit code, so a run cut off by the limit is reported as timed out and not
  // with whatever status it ended.
  if (run->timed_out) return Error::other("ffprobe error: timed out");
  if (run->exit_code != 0) return Error::other("ffprobe error: " + trimmed(run->stderr_bytes));
  return parse_video_stream_probe(run->stdout_bytes);
}

}  // namespace varnica::playback
