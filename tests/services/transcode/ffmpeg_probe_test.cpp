/*
 * Checks how ffprobe's JSON becomes a size and a duration, and how FfmpegTools finds out what the
 * installed FFmpeg can do. The parser tests work on text alone. Most of the tool tests first set
 * up a fake FFmpeg, then build FfmpegTools and compare its answers with the runs the fake
 * recorded. The fake has to be in place before the first question, because an availability answer
 * is kept for the life of the object.
 */
#include "services/transcode/ffmpeg_probe.hpp"

#include "support/fake_ffmpeg.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace varnica::services::transcode {
namespace {

TEST(ParseVideoProbe, NeedsIntegerSizesAndATextDuration) {
  const auto good = parse_video_probe(
      R"({"streams":[{"width":1920,"height":1080}],"format":{"duration":"62.250000"}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->width, 1920u);
  EXPECT_EQ(good->height, 1080u);
  EXPECT_DOUBLE_EQ(good->duration, 62.25);
  // Each row is refused as a whole; no default fills a gap. A size written 1920.0 is not an
  // integer, "N/A" is text but no number, and 12.5 is a number where text is required. The last
  // two rows are no JSON object at all.
  const char* bad[] = {
      R"({"streams":[],"format":{"duration":"1.0"}})",  // audio only
      R"({"streams":[{"width":1920.0,"height":1080}],"format":{"duration":"1.0"}})",
      R"({"streams":[{"width":1920,"height":1080}],"format":{"duration":"N/A"}})",
      R"({"streams":[{"width":1920,"height":1080}],"format":{"duration":12.5}})",
      R"({"streams":[{"width":1920,"height":1080}],"format":{}})",
      R"({"streams":[{"height":1080}],"format":{"duration":"1.0"}})",
      R"({"streams":[{"width":-4,"height":1080}],"format":{"duration":"1.0"}})",
      "not json",
      "[]",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_video_probe(text)) << text;
}

TEST(ParseVideoProbe, AQuarterTurnOfTheDisplayMatrixSwapsTheSides) {
  struct Case {
    const char* side_data;
    bool swapped;
  };
  // Odd multiples of 90 in either direction swap the sides, so 320x180 is reported as 180x320,
  // while 180 leaves them as stored. The entry with the rotation need not be the first in the
  // list.
  const Case cases[] = {
      {R"([{"rotation":90}])", true},
      {R"([{"rotation":-90}])", true},
      {R"([{"rotation":270}])", true},
      {R"([{"rotation":-270.0}])", true},
      {R"([{"side_data_type":"CPB properties"},{"rotation":90}])", true},
      {R"([{"rotation":180}])", false},
      {R"([{"rotation":0}])", false},
      {R"([{"rotation":45}])", false},  // FFmpeg turns only by quarters
      {R"([{"rotation":"90"}])", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    const auto probe = parse_video_probe(
        std::string(R"({"streams":[{"width":320,"height":180,"side_data_list":)") + c.side_data +
        R"(}],"format":{"duration":"1.0"}})");
    // A rotation that cannot be used, such as the text "90", does not fail the probe: the stored
    // sizes are still returned.
    ASSERT_TRUE(probe) << c.side_data;
    EXPECT_EQ(probe->width, c.swapped ? 180u : 320u) << c.side_data;
    EXPECT_EQ(probe->height, c.swapped ? 320u : 180u) << c.side_data;
  }
}

TEST(FfmpegTools, WithoutFfmpegEverythingIsOffAndNothingMoreRuns) {
  test::FakeFfmpeg fake(/*with_ffmpeg=*/false);
  test::LogCapture log;
  FfmpegTools tools;
  EXPECT_FALSE(tools.ffmpeg_available());
  EXPECT_TRUE(tools.hwaccel_args().empty());
  const auto caps = tools.encoder_caps();
  EXPECT_FALSE(caps.nvenc || caps.cuda_hwaccel || caps.scale_cuda);
  EXPECT_TRUE(
      log.contains("[Transcode] Hardware caps: NVENC=false, CUDA hwaccel=false, scale_cuda=false, "
                   "full_gpu=false"));
}

TEST(FfmpegTools, ListedCudaCountsOnlyAfterARealRun) {
  {
    // Each block has its own fake and its own FfmpegTools, since answers kept from one setup would
    // hide the next.
    test::FakeFfmpeg fake;
    fake.list_cuda(0);  // listed, but the trial fails as without an NVIDIA driver
    FfmpegTools tools;
    EXPECT_TRUE(tools.ffmpeg_available());
    EXPECT_TRUE(tools.hwaccel_args().empty());
    const auto caps = tools.encoder_caps();
    EXPECT_FALSE(caps.nvenc || caps.cuda_hwaccel || caps.scale_cuda);
  }
  {
    test::FakeFfmpeg fake;
    fake.list_cuda(1);  // a failing listing still counts for the decoding arguments
    fake.let_trials_succeed();
    test::LogCapture log;
    FfmpegTools tools;
    // The same listing is judged in two ways: its text is enough for the decoding arguments, but
    // the capability also needs exit status 0. Merging the two checks would break one of these
    // expectations.
    EXPECT_EQ(tools.hwaccel_args(), (std::vector<std::string>{"-hwaccel", "cuda"}));
    const auto caps = tools.encoder_caps();
    EXPECT_TRUE(caps.nvenc);
    EXPECT_FALSE(caps.cuda_hwaccel);  // the capability listing must exit with status 0
    EXPECT_FALSE(caps.scale_cuda);
    EXPECT_TRUE(log.contains("NVENC=true, CUDA hwaccel=false, scale_cuda=false, full_gpu=false"));
  }
  {
    test::FakeFfmpeg fake;
    fake.list_cuda(0);
    fake.let_trials_succeed();
    FfmpegTools tools;
    const auto caps = tools.encoder_caps();
    EXPECT_TRUE(caps.nvenc && caps.cuda_hwaccel && caps.scale_cuda);
  }
}

TEST(FfmpegTools, AnswersAreKeptForTheLifeOfTheObject) {
  test::FakeFfmpeg fake(/*with_ffmpeg=*/false);
  FfmpegTools tools;
  EXPECT_FALSE(tools.ffmpeg_available());
  test::FakeFfmpeg installed;  // FFmpeg appears afterwards
  EXPECT_FALSE(tools.ffmpeg_available());
  // The empty run list shows that the second answer was remembered; a fresh check would have
  // reached the newly installed fake.
  EXPECT_TRUE(installed.ffmpeg_runs().empty());
}

TEST(FfmpegTools, ProbeRunsFfprobeWithItsArguments) {
  test::FakeFfmpeg fake;
  fake.set_probe_output(R"({"streams":[{"width":640,"height":360}],"format":{"duration":"3.5"}})");
  FfmpegTools tools;
  // The space in the name must survive: the path arrives as one argument, not split as a shell
  // would do.
  const auto probe = tools.probe_video("/videos/a b.mp4");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->width, 640u);
  const auto runs = fake.ffprobe_runs();
  ASSERT_EQ(runs.size(), 2u);  // the availability check, then the probe
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-version"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{
                         "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "format=duration:stream=width,height:stream_side_data=rotation", "-of",
                         "json", "/videos/a b.mp4"}));
  // A relative name that looks like an option is passed as a path.
  (void)tools.probe_video("-version.mp4");
  // Without the "./" in front, ffprobe would read the leading dash as an option. The absolute path
  // above is passed unchanged.
  EXPECT_EQ(fake.ffprobe_runs().back().back(), "./-version.mp4");
  fake.make_probe_fail();
  EXPECT_FALSE(tools.probe_video("/videos/a b.mp4"));
}

TEST(FfmpegTools, RealProgramsAreFound) {
  // No fake here, so this test needs ffmpeg and ffprobe installed on the machine that runs it.
  FfmpegTools tools;
  EXPECT_TRUE(tools.ffmpeg_available());
  EXPECT_TRUE(tools.ffprobe_available());
}

}  // namespace
}  // namespace varnica::services::transcode
