// The direct-play rules of a Chromecast cast, the pure preparation rules (title, address
// segment, SVP target and stream address) and check_direct_play on clips made by FFmpeg.
#include "playback/cast/direct_play.hpp"

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <nlohmann/json.hpp>

namespace varnica::playback::cast {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// ffprobe's answer for an MP4 whose first video stream is `video` merged over a High 4.0
// 1920x1080 29.97 fps yuv420p H.264 stream.
std::string probe(json video, std::string format = "mov,mp4,m4a,3gp,3g2,mj2") {
  // The defaults satisfy each direct-play rule, so a case fails only through the fields it
  // overrides.
  json stream = {{"codec_name", "h264"},          {"profile", "High"}, {"level", 40},
                 {"pix_fmt", "yuv420p"},          {"width", 1920},     {"height", 1080},
                 {"avg_frame_rate", "30000/1001"}};
  // Merging works per key: a null erases the default, so `{{"width", nullptr}}` yields a stream
  // with no width at all, while other values replace or add a field.
  for (auto& [key, value] : video.items()) {
    if (value.is_null()) {
      stream.erase(key);
    } else {
      stream[key] = value;
    }
  }
  return json{{"format", {{"format_name", format}}}, {"streams", {stream}}}.dump();
}

// The whole optional is compared, so a case fails both when a clip is wrongly refused and when it
// is refused for a different reason than the one listed.
TEST(CastDirectPlay, RulesGiveTheFirstFailingReason) {
  struct Case {
    const char* name;
    std::string video_json;
    // This is raw probe text, not a cleaned name: a trailing newline, surrounding spaces and upper
    // case must be tolerated, and empty text means the clip has no audio, which passes.
    std::string audio;
    // No value means the file may be sent as it is.
    std::optional<std::string> reason;
  };
  // Several rows pin the edges. A rate may be a fraction or a plain number: 61/2 is 30.5 and still
  // passes at 1080p, so the limit of 30 has some tolerance, while 720p accepts 60 but not 60.6.
  // Level 42 is refused, yet 42.5 is not, because a level that is not an integer does not trigger
  // the rule. A rate of 0/0 or none at all does not refuse the clip.
  const Case cases[] = {
      {"High 4.0 1080p 29.97 with AAC", probe({}), "aac\n", std::nullopt},
      {"no audio", probe({}), "", std::nullopt},
      {"MP3 in upper case", probe({}), " MP3 ", std::nullopt},
      {"level 41", probe({{"level", 41}}), "aac", std::nullopt},
      {"fractional level", probe({{"level", 42.5}}), "aac", std::nullopt},
      {"level 42", probe({{"level", 42}}), "aac", "H.264 level is above 4.1"},
      {"1920x1088", probe({{"height", 1088}}), "aac", "resolution is above 1080p"},
      {"1921x1080", probe({{"width", 1921}}), "aac", "resolution is above 1080p"},
      {"1080p at 30.5", probe({{"avg_frame_rate", "61/2"}}), "aac", std::nullopt},
      {"1080p at 60", probe({{"avg_frame_rate", "60/1"}}), "aac",
       "1080p frame rate is above 30 fps"},
      {"720p at 60", probe({{"height", 720}, {"width", 1280}, {"avg_frame_rate", "60"}}), "aac",
       std::nullopt},
      {"720p at 60.6", probe({{"height", 720}, {"width", 1280}, {"avg_frame_rate", "60.6"}}), "aac",
       "720p frame rate is above 60 fps"},
      {"unreadable rate counts as 30", probe({{"avg_frame_rate", "0/0"}}), "aac", std::nullopt},
      {"no rate", probe({{"avg_frame_rate", nullptr}}), "aac", std::nullopt},
      {"Opus", probe({}), "opus", "audio codec is not AAC/MP3"},
      {"High 10", probe({{"profile", "High 10"}}), "aac",
       "H.264 profile is not broadly Chromecast-safe"},
      {"High 4:4:4 Predictive", probe({{"profile", "High 4:4:4 Predictive"}}), "aac",
       "H.264 profile is not broadly Chromecast-safe"},
      {"10-bit pixels", probe({{"pix_fmt", "yuv420p10le"}}), "aac",
       "pixel format is not 8-bit 4:2:0"},
      {"HEVC", probe({{"codec_name", "hevc"}}), "aac", "video codec is not H.264"},
      {"no dimensions", probe({{"width", nullptr}}), "aac", "missing video dimensions"},
      {"Matroska", probe({}, "matroska,webm"), "aac", "container is not MP4/MOV"},
      {"no video stream", R"({"format":{"format_name":"mp4"},"streams":[]})", "aac",
       "no video stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct_play_verdict(c.video_json, c.audio), c.reason) << c.name;
  }
  // Only the prefix is fixed, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(direct_play_verdict("not json", "")->starts_with("ffprobe JSON parse failed: "));
}

TEST(CastDirectPlay, TitleAndAddressSegment) {
  // Only the last extension is cut, and a leading dot starts a name rather than an extension.
  // Without a file name, or with bytes that are not valid UTF-8 such as \xff\xfe, the title keeps
  // the number alone.
  EXPECT_EQ(cast_title(42, "/m/clip.final.mp4"), "Varnica #42 - clip.final");
  EXPECT_EQ(cast_title(42, "/m/.hidden"), "Varnica #42 - .hidden");
  EXPECT_EQ(cast_title(7, "/m/"), "Varnica #7");
  EXPECT_EQ(cast_title(7, "/m/\xff\xfe.mp4"), "Varnica #7");
  // The extension keeps its case. A path with no extension, a dotfile and a name ending in a bare
  // dot all fall back to .mp4, so the address segment has an extension in each case.
  const std::pair<const char*, const char*> segments[] = {{"/m/a.MKV", ".MKV"},
                                                          {"/m/movie", ".mp4"},
                                                          {"/m/.hidden", ".mp4"},
                                                          {"/m/a.b.mov", ".mov"},
                                                          {"/m/a.", ".mp4"}};
  for (const auto& [path, ext] : segments) EXPECT_EQ(direct_file_extension(path), ext) << path;
}

TEST(CastDirectPlay, SvpTargetAndStreamAddress) {
  // Whole numbers pass as JSON integers or as text, with an optional plus sign. 4294967296 is
  // 2^32, one more than a uint32 holds, so it must give no value instead of wrapping to 0.
  const std::pair<json, std::optional<std::uint32_t>> targets[] = {{24, 24u},
                                                                   {"30", 30u},
                                                                   {"+31", 31u},
                                                                   {60, 60u},
                                                                   {-1, std::nullopt},
                                                                   {24.5, std::nullopt},
                                                                   {"3x", std::nullopt},
                                                                   {"", std::nullopt},
                                                                   {4294967296LL, std::nullopt},
                                                                   {nullptr, std::nullopt}};
  for (const auto& [value, expected] : targets) {
    EXPECT_EQ(svp_target_fps(json{{"target_fps", value}}), expected) << value;
  }
  // A missing key behaves like the null in the table.
  EXPECT_EQ(svp_target_fps(json::object()), std::nullopt);

  // The pair holds the bare stream id, needed later to stop the stream, and the address for the
  // receiver, in which the add-on's path is placed behind /api/settings on the given host and
  // port.
  EXPECT_EQ(rewrite_svp_stream_url("/svp/stream/abc/stream.m3u8", "10.0.0.5", 8790),
            (std::pair<std::string, std::string>{
                "abc", "http://10.0.0.5:8790/api/settings/svp/stream/abc/stream.m3u8"}));
  // In order: no file after the id, an empty id, an empty file name, and a foreign prefix.
  for (const char* refused :
       {"/svp/stream/abc", "/svp/stream//x.m3u8", "/svp/stream/abc/", "/other/abc/x.m3u8"}) {
    EXPECT_EQ(rewrite_svp_stream_url(refused, "h", 1), std::nullopt) << refused;
  }
}

// ASSERT_TRUE needs a function returning void. It leaves only this helper, so the calling test
// runs on after a failed FFmpeg run.
void ffmpeg(const std::vector<std::string>& args) {
  auto run = platform::run_process("ffmpeg", args);
  ASSERT_TRUE(run && run->succeeded());
}

TEST(CastDirectPlay, RealClipsAndProbeFailures) {
  test::TempDir dir;
  const fs::path mp4 = dir.path() / "full hd.mp4";
  const fs::path mkv = dir.path() / "clip.mkv";
  // The real clip sits inside each limit: 1080p at 30000/1001 (about 29.97) fps, High 4.0, yuv420p
  // and AAC. The space in its name also checks that the path reaches ffprobe as one argument.
  ffmpeg({"-v",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "testsrc=size=1920x1080:rate=30000/1001",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440",
          "-t",
          "0.2",
          "-c:v",
          "libx264",
          "-profile:v",
          "high",
          "-level",
          "4.0",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-shortest",
          mp4.string()});
  // Copying the streams without encoding changes only the container, so that must be the reason
  // given below.
  ffmpeg({"-v", "error", "-y", "-i", mp4.string(), "-c", "copy", mkv.string()});
  EXPECT_EQ(check_direct_play("ffprobe", mp4.string()), std::nullopt);
  EXPECT_EQ(check_direct_play("ffprobe", mkv.string()), "container is not MP4/MOV");
  // Here ffprobe starts but exits with an error; in the next check the program itself cannot be
  // started, which gives a different message.
  EXPECT_EQ(check_direct_play("ffprobe", (dir.path() / "gone.mp4").string()),
            "ffprobe returned an error");
  EXPECT_TRUE(check_direct_play((dir.path() / "no-ffprobe").string(), mp4.string())
                  ->starts_with("ffprobe failed: "));

  const fs::path hang = dir.path() / "hang";
  { std::ofstream(hang) << "#!/bin/sh\nexec sleep 60\n"; }
  fs::permissions(hang, fs::perms::owner_all);
  // The limit of 200 ms is far below the 60 s sleep, and the message gives it in seconds, as 0.2.
  EXPECT_EQ(check_direct_play(hang.string(), mp4.string(), std::chrono::milliseconds(200)),
            "ffprobe failed: timed out after 0.2 s");
}

}  // namespace
}  // namespace varnica::playback::cast
