/*
 * Checks where generate_video_thumbnail gets its picture: from artwork beside the video if there
 * is some, otherwise from a frame grabbed by FFmpeg, with a second try from the start when the
 * first yields nothing. All tests but the last use FakeFfmpeg, which records the arguments of its
 * runs and supplies the probe output and frame bytes, so whole command lines can be compared. The
 * last test runs the real tools on a generated clip. Video and thumbnail share one TempDir, so
 * counting its entries reveals leftover files.
 */
#include "services/importer/thumbnails.hpp"

#include "platform/process.hpp"
#include "services/transcode/ffmpeg_probe.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::services::importer {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using transcode::FfmpegTools;

// Builds the full command line expected of the first grab. The options ahead of -i act on the
// input: only key frames are decoded, and the seek happens before reading. The output is a
// parameter because the temporary name is known only after the run.
std::vector<std::string> grab_args(const std::string& ss, const std::string& video,
                                   const std::string& output) {
  return {"-y",       "-skip_frame", "nokey",  "-ss",         ss,    "-i",           video,
          "-vframes", "1",           "-vsync", "passthrough", "-vf", "scale=400:-1", "-c:v",
          "libwebp",  "-quality",    "85",     output};
}

// Counts direct children only, without descending into folders.
std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(VideoThumbnail, FfmpegGrabArgumentsAndSeekTime) {
  struct Case {
    const char* probe;  // nullptr: the probe fails
    const char* seek;
  };
  // The seek goes to half the duration, printed with three decimals, but never below half a
  // second: 124.25 gives 62.125, while 0.8 would give 0.4 and is raised to 0.500. A failed probe
  // falls back to that same minimum.
  const Case cases[] = {
      {R"({"streams":[{"width":8,"height":8}],"format":{"duration":"10.0"}})", "5.000"},
      {R"({"streams":[{"width":8,"height":8}],"format":{"duration":"124.25"}})", "62.125"},
      {R"({"streams":[{"width":8,"height":8}],"format":{"duration":"0.8"}})", "0.500"},
      {nullptr, "0.500"},
  };
  for (const auto& c : cases) {
    test::FakeFfmpeg fake;
    if (c.probe) fake.set_probe_output(c.probe);
    TempDir out;
    FfmpegTools tools;
    const std::string video = (out / "clip.mp4").string();
    test::write_file(video, "video bytes");
    const auto thumb = out / "abc.webp";
    ASSERT_TRUE(generate_video_thumbnail(video, thumb.string(), 400, tools)) << c.seek;
    // The thumbnail holds the fake's bytes unchanged, so a grabbed frame is not encoded a second
    // time.
    EXPECT_EQ(test::read_file(thumb), fake.frame_bytes());
    // The two entries are the video and its thumbnail.
    EXPECT_EQ(entries(out.path()), 2u) << "no temporary file is left";

    const auto runs = fake.ffmpeg_runs();
    ASSERT_FALSE(runs.empty());
    // Only the last run is compared, so earlier ffmpeg runs do not disturb the test.
    const auto& grab = runs.back();
    ASSERT_EQ(grab.size(), 18u);
    // FFmpeg writes a temporary sibling with the .webp ending, renamed afterwards.
    const std::filesystem::path written(grab.back());
    EXPECT_EQ(written.parent_path(), out.path());
    EXPECT_EQ(written.extension(), ".webp");
    EXPECT_NE(written, thumb);
    // The output name is taken from the run itself and so matches trivially here; the checks above
    // cover its folder and ending.
    EXPECT_EQ(grab, grab_args(c.seek, video, grab.back()));
  }
}

TEST(VideoThumbnail, WorkingCudaAddsTheHardwareArguments) {
  test::FakeFfmpeg fake;
  fake.list_cuda(0);
  fake.let_trials_succeed();
  TempDir out;
  FfmpegTools tools;
  test::write_file(out / "clip.mp4", "x");
  ASSERT_TRUE(
      generate_video_thumbnail((out / "clip.mp4").string(), (out / "t.webp").string(), 400, tools));
  const auto grab = fake.ffmpeg_runs().back();
  ASSERT_GE(grab.size(), 5u);
  // The hardware arguments must stand ahead of -i, since FFmpeg applies such options to the input
  // that follows. Five entries are enough to show this.
  EXPECT_EQ(std::vector<std::string>(grab.begin(), grab.begin() + 5),
            (std::vector<std::string>{"-y", "-skip_frame", "nokey", "-hwaccel", "cuda"}));
}

TEST(VideoThumbnail, WithoutFfmpegNothingRuns) {
  test::FakeFfmpeg fake(/*with_ffmpeg=*/false);
  TempDir out;
  FfmpegTools tools;
  test::write_file(out / "clip.mp4", "x");
  EXPECT_FALSE(
      generate_video_thumbnail((out / "clip.mp4").string(), (out / "t.webp").string(), 400, tools));
  // Not even the probe is started when ffmpeg is absent. The video does exist, so a missing input
  // cannot be the reason for the failure.
  EXPECT_TRUE(fake.ffprobe_runs().empty());
  EXPECT_FALSE(std::filesystem::exists(out / "t.webp"));
}

TEST(VideoThumbnail, GrabPastItsTimeLimitIsKilled) {
  test::FakeFfmpeg fake;
  fake.make_grab_sleep(30);
  TempDir out;
  FfmpegTools tools;
  test::write_file(out / "clip.mp4", "x");
  // The last argument replaces the default time limit, so the test need not wait for the sleeping
  // grab to end.
  EXPECT_FALSE(generate_video_thumbnail((out / "clip.mp4").string(), (out / "t.webp").string(), 400,
                                        tools, 200ms));
  EXPECT_EQ(entries(out.path()), 1u) << "neither a thumbnail nor a temporary file";
}

TEST(VideoThumbnail, GrabWithoutAFrameRetriesFromTheStartThenFails) {
  test::FakeFfmpeg fake;
  fake.make_grab_empty();
  // Half of 3.0 seconds gives the 1.500 expected of the first grab below.
  fake.set_probe_output(R"({"streams":[{"width":8,"height":8}],"format":{"duration":"3.0"}})");
  TempDir out;
  FfmpegTools tools;
  const std::string video = (out / "clip.mp4").string();
  test::write_file(video, "x");
  EXPECT_FALSE(generate_video_thumbnail(video, (out / "t.webp").string(), 400, tools));
  EXPECT_EQ(entries(out.path()), 1u);

  // The key-frame grab at the middle, then one decoding grab at the start.
  const auto runs = fake.ffmpeg_runs();
  // Guards the index size() - 2, which would wrap round to a huge value with fewer than two runs.
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[runs.size() - 2], grab_args("1.500", video, runs[runs.size() - 2].back()));
  const auto& retry = runs.back();
  ASSERT_FALSE(retry.empty());
  // The retry leaves out -skip_frame nokey, so frames other than key frames count too, and it
  // seeks to 0.000 instead of the middle. The remaining options are those of the first grab.
  EXPECT_EQ(retry, (std::vector<std::string>{"-y", "-ss", "0.000", "-i", video, "-vframes", "1",
                                             "-vsync", "passthrough", "-vf", "scale=400:-1",
                                             "-c:v", "libwebp", "-quality", "85", retry.back()}));
}

TEST(VideoThumbnail, ArtworkBesideTheVideoWins) {
  // One fake serves all the cases, so the check after the loop covers every one of them.
  test::FakeFfmpeg fake;
  struct Case {
    std::vector<std::string> artwork;
    std::string used;
  };
  // Where two files exist, the earlier one in artwork_candidates must win: clip.mp4.png stands
  // ahead of clip-poster.jpg although its ending ranks lower.
  const Case cases[] = {
      {{"clip.jpg", "folder.jpg"}, "clip.jpg"},
      {{"clip.mp4.png", "clip-poster.jpg"}, "clip.mp4.png"},
      {{"cover.webp"}, "cover.webp"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    test::write_file(dir / "clip.mp4", "x");
    for (const auto& name : c.artwork) test::write_solid_image(dir / name, 80, 40, {10, 20, 30});
    test::LogCapture log;
    FfmpegTools tools;
    const auto thumb = dir / "t.webp";
    ASSERT_TRUE(generate_video_thumbnail((dir / "clip.mp4").string(), thumb.string(), 400, tools));
    EXPECT_TRUE(log.contains("Used existing thumbnail: " + (dir / c.used).string())) << c.used;
    const auto img = test::read_image(thumb);
    // The 80x40 artwork is enlarged to 400x200 like any still image.
    EXPECT_EQ(img.width, 400);
    EXPECT_EQ(img.height, 200);
    EXPECT_EQ(img.bands, 3);
  }
  EXPECT_TRUE(fake.ffmpeg_runs().empty());
}

TEST(VideoThumbnail, DamagedArtworkFallsBackToFfmpegSilently) {
  test::FakeFfmpeg fake;
  TempDir dir;
  test::write_file(dir / "clip.mp4", "x");
  test::write_file(dir / "clip.jpg", "damaged");
  test::write_solid_image(dir / "folder.jpg", 10, 10, {1, 2, 3});  // not tried after a failure
  test::LogCapture log;
  FfmpegTools tools;
  ASSERT_TRUE(
      generate_video_thumbnail((dir / "clip.mp4").string(), (dir / "t.webp").string(), 400, tools));
  // These bytes can only come from the fake, which rules out folder.jpg as the source although it
  // is a good picture.
  EXPECT_EQ(test::read_file(dir / "t.webp"), fake.frame_bytes());
  // An undecodable picture given to generate_image_thumbnail is logged, but here the damaged
  // artwork must leave no line, since the video still gets its thumbnail.
  EXPECT_TRUE(log.lines().empty());
}

TEST(VideoThumbnail, RealFfmpegGrabsAFrame) {
  TempDir dir;
  const auto clip = dir / "clip.mp4";
  // Ten frames a second with a key frame at least every five puts one in each half second, so a
  // grab that decodes key frames only finds one near the middle.
  auto made = platform::run_process(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=3",
                 "-g", "5", "-pix_fmt", "yuv420p", clip.string()});
  // Needs a working ffmpeg on the machine; without one the test fails here rather than being
  // skipped.
  ASSERT_TRUE(made && made->succeeded());

  const auto probe = transcode::probe_video(clip.string());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->width, 320u);
  EXPECT_EQ(probe->height, 240u);
  EXPECT_NEAR(probe->duration, 3.0, 0.2);
  EXPECT_EQ(media_dimensions(clip), (Dimensions{320, 240}));

  const auto thumb = dir / "t.webp";
  // Called without tools or a time limit, so the defaults are exercised as well.
  ASSERT_TRUE(generate_video_thumbnail(clip.string(), thumb.string(), 400));
  const auto img = test::read_image(thumb);
  EXPECT_EQ(img.width, 400);
  // 320x240 scaled to a width of 400 keeps its 4:3 shape, giving 300.
  EXPECT_EQ(img.height, 300);
  EXPECT_NE(test::read_file(thumb).find("VP8 "), std::string::npos) << "lossy from FFmpeg";
}

}  // namespace
}  // namespace varnica::services::importer
