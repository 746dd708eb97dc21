// Transcode sessions against the stand-in FFmpeg, for the races and endings real FFmpeg
// cannot be made to show on demand: a stop or shutdown while a start probes or waits, an
// early exit, a first segment that never grows, the idle stop and the clean-up of folders
// an ended program left.
#include "services/transcode/manager.hpp"

#include "support/eventually.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

namespace varnica::services::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

bool alive(int pid) {
  return ::kill(pid, 0) == 0;
}

class TranscodeSessions : public ::testing::Test {
 protected:
  TranscodeOptions options() {
    TranscodeOptions o;
    o.temp_root = temp_.path();
    o.caps = EncoderCaps{};
    // The stand-in programs answer at once without reading their input, so none could wait
    // for a file; every start here probes its file itself, as these tests count.
    o.warm_source_runs = false;
    return o;
  }
  bool temp_empty() const { return fs::is_empty(temp_.path()); }
  std::future<Result<TranscodeStart>> start_async(TranscodeManager& m) {
    return std::async(std::launch::async,
                      [&m, this] { return m.start(video_.string(), 0, {}, true); });
  }

  test::TempDir temp_;
  test::TempDir media_;
  fs::path video_ = media_.write("a.mp4", "not really a video");
};

TEST_F(TranscodeSessions, StopOrShutdownEndsAStartAndEverythingItStarted) {
  struct Case {
    const char* what;
    bool hang_in_probe;
    bool shutdown;
    std::string_view message;
  };
  const Case cases[] = {
      {"stop while FFmpeg runs", false, false, kStartSuperseded},
      {"stop while ffprobe runs", true, false, kStartSuperseded},
      {"shutdown while ffprobe runs", true, true, kShutdownInProgress},
      {"shutdown while FFmpeg runs", false, true, kStartSuperseded},
  };
  for (const auto& c : cases) {
    test::FakeFfmpeg fake;
    if (c.hang_in_probe) fake.make_probe_hang();
    TranscodeManager manager(options());
    auto started = start_async(manager);
    const std::string waited_for = c.hang_in_probe ? "ffprobe" : "ffmpeg";
    ASSERT_TRUE(eventually([&] { return !fake.pids(waited_for).empty(); })) << c.what;
    c.shutdown ? manager.shutdown() : manager.stop_all();
    const auto result = started.get();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    for (int pid : fake.pids(waited_for)) EXPECT_FALSE(alive(pid)) << c.what;
    EXPECT_TRUE(temp_empty()) << c.what;
    if (c.shutdown) {
      const auto refused = manager.start(video_.string(), 0, {}, true);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, kShutdownInProgress);
    }
  }
}

TEST_F(TranscodeSessions, FailedStartsLeaveNothingBehind) {
  {
    test::FakeFfmpeg fake;
    fake.set_hls_mode("fail");
    TranscodeManager manager(options());
    const auto r = manager.start(video_.string(), 0, {}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kFfmpegExitedEarly);
    EXPECT_TRUE(temp_empty());
  }
  {
    // FFmpeg ends well before its first segment reaches 1001 bytes: waited for to the end.
    test::FakeFfmpeg fake;
    fake.set_hls_mode("tiny");
    auto o = options();
    o.poll_interval = 1ms;
    TranscodeManager manager(o);
    const auto r = manager.start(video_.string(), 0, {}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kPlaylistTimeout);
    EXPECT_EQ(fake.pids("ffmpeg").size(), 1u);
    EXPECT_TRUE(temp_empty());
  }
  {
    test::FakeFfmpeg no_ffmpeg(/*with_ffmpeg=*/false);
    TranscodeManager manager(options());
    const auto r = manager.start(video_.string(), 0, {}, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to spawn FFmpeg: ")) << r.error().message;
    EXPECT_TRUE(temp_empty());
  }
}

TEST_F(TranscodeSessions, ASessionNobodyFetchesFromIsStoppedWhileFfmpegRuns) {
  test::FakeFfmpeg fake;
  fake.set_hls_mode("ready");
  auto o = options();
  o.idle_limit = 200ms;
  TranscodeManager manager(o);
  const auto started = manager.start(video_.string(), 0, {}, true);
  ASSERT_TRUE(started) << started.error().message;
  const auto folder = manager.output_folder(started->stream_id);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::exists(*folder / "playlist.m3u8"));
  // Looking the folder up counts as a fetch: watch the disk instead.
  ASSERT_TRUE(eventually([&] { return temp_empty(); }));
  EXPECT_FALSE(manager.output_folder(started->stream_id));
  EXPECT_FALSE(alive(fake.pids("ffmpeg").at(0)));
}

TEST_F(TranscodeSessions, TheSameUnchangedFileIsProbedOnceAndTheNextStartEndsTheLast) {
  test::FakeFfmpeg fake;
  fake.set_hls_mode("ready");
  fake.set_probe_output(
      R"({"streams":[{"codec_type":"video","width":64,"height":48,"duration":"30.0",)"
      R"("avg_frame_rate":"30/1"},{"codec_type":"audio"}],"format":{"duration":"30.0"}})");
  TranscodeManager manager(options());
  const auto first = manager.start(video_.string(), 0, {}, true);
  ASSERT_TRUE(first) << first.error().message;
  const auto first_folder = manager.output_folder(first->stream_id)->parent_path();
  const auto probes = fake.ffprobe_runs().size();
  EXPECT_GE(probes, 1u);
  // A seek into the same file starts FFmpeg without probing again, and ends the first
  // session: its FFmpeg and its folder are gone once the start answers.
  const auto seek = manager.start(video_.string(), 12, {}, true);
  ASSERT_TRUE(seek) << seek.error().message;
  EXPECT_EQ(fake.ffprobe_runs().size(), probes);
  EXPECT_FALSE(manager.output_folder(first->stream_id));
  EXPECT_FALSE(fs::exists(first_folder));
  EXPECT_FALSE(alive(fake.pids("ffmpeg").at(0)));
  const auto seek_args = fake.ffmpeg_runs().back();
  EXPECT_NE(std::find(seek_args.begin(), seek_args.end(), "10.000"), seek_args.end());
  // A changed file is probed afresh.
  media_.write("a.mp4", "not really a video, changed");
  ASSERT_TRUE(manager.start(video_.string(), 0, {}, true));
  EXPECT_EQ(fake.ffprobe_runs().size(), probes + 1);
  manager.stop_all();
  EXPECT_TRUE(temp_empty());
}

TEST_F(TranscodeSessions, FoldersOfEndedProgramsAreRemovedAtStart) {
  test::FakeFfmpeg fake;
  const auto dead = temp_.write("transcode_0dead000/owner", "999999999 1\n").parent_path();
  const auto reused =
      temp_.write("transcode_0reuse00/owner", std::to_string(::getpid()) + " 1\n").parent_path();
  const auto live = temp_.write("transcode_11111111/owner", owner_record() + "\n").parent_path();
  const auto unowned = temp_.write("transcode_22222222/hls/playlist.m3u8", "").parent_path();
  const auto other = temp_.write("elsewhere/owner", "999999999 1\n").parent_path();
  TranscodeManager manager(options());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(unowned));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace varnica::services::transcode
