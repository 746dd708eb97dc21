// The transcode, video-info and audio-gain routes through the real server, the real FFmpeg
// and clips it made, in a watched directory of the primary library.
#include "app/state.hpp"
#include "platform/process.hpp"
#include "routes/settings/routes.hpp"
#include "services/transcode/manager.hpp"
#include "support/app_test_server.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/media_clips.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace varnica::routes::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Clip;
using test::media_clip;

// Inserts more right after the opening brace, so it has to end with a comma: "start_position":10,
// gives {"start_position":10,"file_path":"..."}. The path goes through the JSON library and is
// escaped, while more is taken as raw text, which lets tests send values of the wrong type.
std::string body_with_path(const fs::path& file, const std::string& more = "") {
  return json({{"file_path", file.string()}}).dump().insert(1, more);
}

// Fixture with its own server, log capture and output root. The server is declared last, so the
// log is already being captured when it starts, and it is destroyed before the folders it works
// in.
class TranscodeRoutes : public ::testing::Test {
 protected:
  TranscodeRoutes() : server_(options()) {}

  test::AppTestServer::Options options() {
    test::AppTestServer::Options o;
    o.configure = [this](app::AppState& state) {
      services::transcode::TranscodeOptions t;
      // Output goes under a folder the test owns, so temp_empty() and the process checks see this
      // server's streams and no others.
      t.temp_root = temp_.path();
      t.caps = services::transcode::EncoderCaps{};  // CPU only here; no trial runs per test
      state.transcodes = std::make_shared<services::transcode::TranscodeManager>(t);
    };
    return o;
  }

  // One watched folder serves the whole fixture, so the tests count on the media_clip files they
  // play lying in the same folder as this one.
  void SetUp() override { watch(media_clip(Clip::AacOnly).parent_path()); }
  // A family_safe of 0 makes the folder one that the family lock hides. The default of 1 keeps it
  // visible in either state.
  void watch(const fs::path& folder, int family_safe = 1) {
    auto conn = server_.state().libraries.primary()->pool->get();
    // ASSERT leaves this function, not the calling test, so a test goes on after a failed insert
    // and its later checks then fail with 403.
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->get().execute("INSERT INTO watch_directories (path, family_safe) VALUES (?1, ?2)",
                            folder.string(), family_safe));
  }
  test::HttpResponse post(const std::string& route, const std::string& body) {
    return server_.client().post("/api/settings/" + route, body);
  }
  test::HttpResponse play(const fs::path& file, const std::string& more = "") {
    return post("transcode/play", body_with_path(file, more));
  }
  // The FFmpeg command line logged for the latest start.
  std::string last_command() const {
    // Each match replaces the one before, so the latest start wins. The 19 is the length of the
    // searched text, which leaves the bare command line. With no start logged the result is empty,
    // and checks that something is absent would then pass.
    std::string found;
    for (const auto& line : log_.lines()) {
      const auto at = line.find("] Starting FFmpeg: ");
      if (at != std::string::npos) found = line.substr(at + 19);
    }
    return found;
  }
  bool temp_empty() const { return fs::is_empty(temp_.path()); }

  test::LogCapture log_;
  test::TempDir temp_;
  test::TempDir elsewhere_;
  test::AppTestServer server_;
};

TEST_F(TranscodeRoutes, PlayServesHlsAndTheNextPlayOrAStopEndsIt) {
  const auto hevc = media_clip(Clip::Hevc1080p);
  auto r = play(hevc);
  ASSERT_EQ(r.status, 200) << r.body;
  const json first = r.json();
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["message"], "Transcoding started");
  // The clip lasts 30.03 s, as the video-info test shows, so the tolerance of 0.1 covers the
  // difference.
  EXPECT_NEAR(first["duration"].get<double>(), 30, 0.1);
  EXPECT_EQ(first["start_position"], 0.0);
  EXPECT_EQ(first["source_resolution"], json::parse(R"({"width":1920,"height":1080})"));
  const std::string id = first["stream_id"];
  const std::string url = first["stream_url"];
  EXPECT_EQ(url, "/api/settings/transcode/stream/" + id + "/playlist.m3u8");
  const std::string base = "/api/settings/transcode/stream/" + id + "/";
  // The source rate is 30000/1001, which is written out in full rather than rounded to 29.97.
  EXPECT_NE(last_command().find(" -r 29.97002997002997 -vsync cfr "), std::string::npos);
  // Key frames come about every two seconds: 2 x 29.97 is 59.94, cut to 59. Equal -g and
  // -keyint_min values keep that distance fixed.
  EXPECT_NE(last_command().find(" -g 59 -keyint_min 59 "), std::string::npos);

  auto playlist = server_.client().get(url);
  EXPECT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(playlist.header("access-control-allow-origin"), "*");
  EXPECT_NE(playlist.body.find("segment_0.ts"), std::string::npos);
  EXPECT_EQ(server_.client().get(base + "segment_0.ts").header("content-type"), "video/mp2t");
  // FFmpeg opens a segment's file before it writes it and lists it once it is whole, so a
  // player asks for a segment only after the playlist names it; so does this test.
  for (int i = 0;
       i < 600 && server_.client().get(url).body.find("segment_1.ts") == std::string::npos; ++i) {
    // 600 turns of 50 ms allow at least 30 s. If the segment never gets listed, the loop just ends
    // and the request below reports the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const test::HttpResponse second = server_.client().get(base + "segment_1.ts");
  EXPECT_EQ(second.status, 200);
  // A segment that has been opened but not yet written would be empty, so the size is checked
  // along with the status.
  EXPECT_GT(second.body.size(), 1000u);

  // A player reading the served playlist gets H.264 in 4:2:0 and AAC.
  platform::ProcessOptions capture;
  // Without capturing, there would be no output in stdout_bytes to parse.
  capture.stdout_mode = platform::OutputMode::Capture;
  // ffprobe fetches the playlist and its segments over HTTP from the running server, so this tests
  // what a client receives, not the files on disk.
  auto probe =
      platform::run_process("ffprobe",
                            {"-v", "error", "-show_entries", "stream=codec_name,pix_fmt", "-of",
                             "json", "http://127.0.0.1:" + std::to_string(server_.port()) + url},
                            capture);
  ASSERT_TRUE(probe && probe->succeeded());
  const json streams = json::parse(probe->stdout_bytes)["streams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(streams[1]["codec_name"], "aac");

  // The next play stops the first before it starts.
  const fs::path first_folder = server_.state().transcodes->output_folder(id)->parent_path();
  r = play(media_clip(Clip::Vp9NoAudio));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string vp9_url = r.json()["stream_url"];
  EXPECT_TRUE(log_.contains("[Transcode] Detected: 320x240, 4.0s, 30.00fps, audio=false"));
  // A source without sound gets -an in place of audio options, and no peak is measured for it,
  // hence the missing attenuation line below.
  EXPECT_NE(last_command().find(" -an -f hls "), std::string::npos);
  EXPECT_FALSE(log_.contains("Audio peak attenuation"));
  const auto gone = server_.client().get(url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["detail"], "Stream not found");
  EXPECT_FALSE(fs::exists(first_folder));
  // Looks for processes whose command line names the old folder, since an FFmpeg left running
  // could go on writing after its stream is gone.
  EXPECT_EQ(test::processes_mentioning(first_folder.string()), 0);

  r = post("transcode/stop", "");
  EXPECT_EQ(r.json(), json::parse(R"({"message":"All transcode streams stopped","success":true})"));
  EXPECT_EQ(server_.client().get(vp9_url).status, 404);
  EXPECT_EQ(test::processes_mentioning(temp_.path().string()), 0);
  EXPECT_TRUE(temp_empty());
  // No interpolated stream was started here, so this also shows that stopping nothing counts as
  // success.
  EXPECT_EQ(post("optical-flow/stop", "").json(),
            json::parse(R"({"message":"All interpolated streams stopped","success":true})"));
}

TEST_F(TranscodeRoutes, FrameRatesSeeksAndTheConstantRateSwitch) {
  // Both lists hold pieces of the FFmpeg command line. The spaces inside them matter: " -g 48 "
  // can't match a longer number such as 480.
  struct Case {
    Clip clip;
    std::string more;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A start at 10 s is split into 8 s before the input, which is a quick jump, and 2 s after it,
  // which are decoded and dropped. The key frame distance is twice the rate, 48 at 24 fps and 120
  // at 60, and it stays at 120 when force_cfr is false and the -r and -vsync options go.
  const Case cases[] = {
      {Clip::H264At24,
       R"("start_position":10,)",
       {" -ss 8.000 -i ", " -ss 2.000 -vf ", " -r 24 -vsync cfr ", " -g 48 "},
       {}},
      {Clip::H264At60, "", {" -r 60 -vsync cfr ", " -g 120 "}, {"-ss"}},
      {Clip::H264At60, R"("force_cfr":false,)", {" -g 120 "}, {" -r ", "-vsync"}},
  };
  for (const auto& c : cases) {
    const auto r = play(media_clip(c.clip), c.more);
    ASSERT_EQ(r.status, 200) << r.body;
    // The play has already answered 200, so its start is the latest in the log and the command
    // belongs to this case.
    const std::string cmd = last_command();
    for (const auto& p : c.present) EXPECT_NE(cmd.find(p), std::string::npos) << p << " in " << cmd;
    for (const auto& a : c.absent) EXPECT_EQ(cmd.find(a), std::string::npos) << a << " in " << cmd;
  }
  // The answer gives back the 10 s that were asked for, not the 8 s passed to the input seek.
  EXPECT_EQ(play(media_clip(Clip::H264At24), R"("start_position":10,)").json()["start_position"],
            10.0);
}

TEST_F(TranscodeRoutes, StreamServesOnlyPlainNamedRegularFiles) {
  const auto r = play(media_clip(Clip::H264At60));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["stream_id"];
  // This is the folder the live stream is served from, so files the test puts here are requested
  // just like real segments.
  const fs::path folder = *server_.state().transcodes->output_folder(id);
  const std::string base = "/api/settings/transcode/stream/" + id + "/";
  test::TempDir outside;
  // The link has a harmless name and an allowed ending but leads out of the folder, so checking
  // the name alone would serve this text.
  const auto secret = outside.write("secret.ts", "not for clients");
  fs::create_symlink(secret, folder / "link.ts");
  fs::create_directory(folder / "sub.ts");
  // The escapes stand for a slash, a backslash and a zero byte once decoded. The zero byte after
  // segment_0.ts matters because a C string would end there and open the real segment.
  for (const char* name : {"..", ".", "a%2Fb", "a%5Cb", "%00", "segment_0.ts%00x", "link.ts",
                           "sub.ts", "missing.ts", "..%2F..%2Fowner"}) {
    const auto answer = server_.client().get(base + name);
    // Refused and missing names get the same answer, so a client can't learn from it which of them
    // exist.
    EXPECT_EQ(answer.status, 404) << name;
    EXPECT_EQ(answer.json()["detail"], "HLS file not found") << name;
  }
  // The ending is matched with its case: x.ts is video/mp2t, while LOUD.TS falls back to the
  // general binary type and is still served.
  const std::pair<const char*, const char*> types[] = {
      {"init.mp4", "video/mp4"},
      {"part.m4s", "video/iso.segment"},
      {"x.ts", "video/mp2t"},
      {"notes.txt", "application/octet-stream"},
      {"LOUD.TS", "application/octet-stream"},
      {"list.M3U8", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is requested.
    std::ofstream(folder / name) << "bytes";
    const auto answer = server_.client().get(base + name);
    EXPECT_EQ(answer.status, 200) << name;
    EXPECT_EQ(answer.header("content-type"), type) << name;
    EXPECT_EQ(answer.body, "bytes") << name;
  }
  // An unknown stream has its own message, different from the one for an unknown file in a known
  // stream.
  EXPECT_EQ(server_.client().get("/api/settings/transcode/stream/nope/playlist.m3u8").json(),
            json::parse(R"({"detail":"Stream not found"})"));
}

TEST_F(TranscodeRoutes, PlayRefusals) {
  test::TempDir hidden;
  const auto h264 = media_clip(Clip::H264At60);
  fs::copy_file(h264, hidden / "v.mp4");
  // Watched but not family safe, so the same path is allowed or refused depending on the lock set
  // further down.
  watch(hidden.path(), /*family_safe=*/0);
  fs::copy_file(h264, elsewhere_ / "v.mp4");

  // The missing file also lies outside the watched folders, so 404 here and 403 for the next one
  // show that existence is checked first.
  auto r = play(elsewhere_ / "missing.mp4");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Video file not found");
  r = play(elsewhere_ / "v.mp4");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["detail"], "Path is not within a watched directory");
  // A directory the family lock hides is not watched for its clients: the same 403 as
  // outside, here, on video-info and on the dimensions route; audio-gain answers null.
  server_.state().family_mode_locked = true;
  EXPECT_EQ(play(hidden / "v.mp4").status, 403);
  EXPECT_EQ(server_.client()
                .get("/api/settings/util/dimensions?file_path=" + (hidden / "v.mp4").string())
                .status,
            403);
  EXPECT_EQ(post("video-info", body_with_path(hidden / "v.mp4")).status, 403);
  // audio-gain has no refusal of its own: where the other routes answer 403, it gives a null gain.
  EXPECT_TRUE(post("audio-gain", body_with_path(hidden / "v.mp4")).json()["gain_db"].is_null());
  // Unlocked again so that the answers below depend on the request bodies and on FFmpeg, not on
  // the lock.
  server_.state().family_mode_locked = false;

  // A missing file_path and a force_cfr that isn't a boolean are both turned away as malformed,
  // before a file is looked for.
  EXPECT_EQ(post("transcode/play", R"({"start_position":1})").status, 422);
  EXPECT_EQ(post("transcode/play", R"({"file_path":"x","force_cfr":"yes"})").status, 422);
  // The remux keeps its HEVC-only command line: FFmpeg refuses an H.264 source.
  r = play(h264, R"("quality_preset":"apple_remux",)");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "Failed to start transcode: FFmpeg exited early");
  // A start that fails has to clean up after itself, so no stream folder may be left in the output
  // root.
  EXPECT_TRUE(temp_empty());
}

TEST_F(TranscodeRoutes, VideoInfoOfRealClips) {
  auto info = [&](const fs::path& file) { return post("video-info", body_with_path(file)); };
  auto r = info(media_clip(Clip::Hevc1080p));
  // Compared as text, not as parsed JSON, so the order of the keys and the form of the numbers are
  // fixed too: 30000/1001 has to come out as 29.97.
  EXPECT_EQ(r.body, R"({"success":true,"codec":"hevc","width":1920,"height":1080,"duration":30.03,)"
                    R"("pix_fmt":"yuv420p","is_vfr":false,"r_frame_rate":"30000/1001",)"
                    R"("avg_frame_rate":"30000/1001","r_fps":29.97,"avg_fps":29.97})");
  const json vfr = info(media_clip(Clip::H264Vfr)).json();
  EXPECT_EQ(vfr["r_frame_rate"], "60/1");
  EXPECT_EQ(vfr["is_vfr"], true);
  const json webm = info(media_clip(Clip::Vp9NoAudio)).json();
  EXPECT_EQ(webm["codec"], "vp9");
  // This clip's duration is given as null rather than 0 or left out, although the transcoder logs
  // 4.0s for the same clip.
  EXPECT_TRUE(webm["duration"].is_null());
  EXPECT_EQ(info(media_clip(Clip::AacOnly)).json(),
            json::parse(R"({"error":"No video stream found","success":false})"));
  // The junk file has to lie in the watched folder, or the answer would be 403 before ffprobe is
  // asked. That folder also holds the other tests' clips, so the file is removed again below.
  const auto broken = media_clip(Clip::AacOnly).parent_path() / "not-a-video.mp4";
  std::ofstream(broken) << "junk";
  // Only the start is compared, because the rest is ffprobe's own wording.
  EXPECT_TRUE(info(broken).json()["error"].get<std::string>().starts_with("ffprobe error: "));
  fs::remove(broken);
  fs::copy_file(media_clip(Clip::H264At60), elsewhere_ / "v.mp4");
  r = info(elsewhere_ / "v.mp4");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["detail"], "Path is not within a watched directory");
}

TEST_F(TranscodeRoutes, AudioGainOfRealSines) {
  auto gain = [&](const std::string& body) { return post("audio-gain", body).json()["gain_db"]; };
  // volumedetect reads a 0.9 full-scale sine as -0.9 dB.
  EXPECT_NEAR(gain(body_with_path(media_clip(Clip::LoudSine))).get<double>(), -1.1, 1e-9);
  // The gain only lowers: a quiet clip gets 0.0 instead of a boost. For the loud one above, a peak
  // of -0.9 dB and a gain of -1.1 bring the peak to -2.0.
  EXPECT_EQ(gain(body_with_path(media_clip(Clip::QuietSine))), 0.0);
  EXPECT_TRUE(gain(body_with_path(media_clip(Clip::Vp9NoAudio))).is_null());
  // Bad input isn't a 422 on this route. A path of the wrong type and a body that isn't an object
  // both give a null gain.
  EXPECT_TRUE(gain(R"({"file_path":5})").is_null());
  EXPECT_TRUE(gain("[1]").is_null());
  fs::copy_file(media_clip(Clip::LoudSine), elsewhere_ / "loud.wav");
  const auto outside = post("audio-gain", body_with_path(elsewhere_ / "loud.wav"));
  // The clip is loud enough to get a gain, so the null comes from its place outside the watched
  // folders, and the status is still 200.
  EXPECT_EQ(outside.status, 200);
  EXPECT_TRUE(outside.json()["gain_db"].is_null());

  // Declared after the checks above because those need the real FFmpeg's measurements; from here
  // on the peak is the scripted one.
  test::FakeFfmpeg stand_in;
  stand_in.set_peak_output("[Parsed_volumedetect_0 @ 0x1] max_volume: 15.0 dB\n");
  // Bringing a peak of 15.0 dB down to -2.0 would take -17.0, so this shows the lower limit of
  // -12.0.
  EXPECT_EQ(gain(body_with_path(media_clip(Clip::LoudSine))), -12.0);
}

}  // namespace
}  // namespace varnica::routes::settings
