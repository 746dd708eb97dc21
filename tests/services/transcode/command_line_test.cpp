// The FFmpeg command lines of a transcode, as whole argument lists, and the gain that a
// measured audio peak turns into.
#include "services/transcode/command_line.hpp"
#include "services/transcode/media_runs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace varnica::services::transcode {
namespace {

using Args = std::vector<std::string>;

// The ending shared by all re-encoded outputs; the stream copy has its own, with fMP4 segments. A
// list size of 0 keeps every segment in the playlist.
const Args kHlsTail = {"-f",
                       "hls",
                       "-hls_time",
                       "2",
                       "-hls_list_size",
                       "0",
                       "-hls_flags",
                       "append_list",
                       "-hls_segment_filename",
                       "/out/segment_%d.ts",
                       "/out/playlist.m3u8"};
const Args kAudio = {"-c:a", "aac", "-ar", "48000", "-ac", "2", "-b:a", "192k"};

// Joins the groups in the order given. Order is part of what is tested: FFmpeg applies options
// before `-i` to the input and those after it to the output.
Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `interval` is two seconds of frames, cut to a whole number: 30 fps gives 60, and 29.97 gives 59
// from 59.94. Using it as both maximum and minimum, together with a forced key frame every two
// seconds, lets the two-second segments start on key frames.
Args x264(const std::string& interval) {
  return {"-force_key_frames",
          "expr:gte(t,n_forced*2)",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-g",
          interval,
          "-keyint_min",
          interval};
}

// yuv420p needs even sides, so odd ones are padded up: a width of 853 becomes ceil(426.5) * 2 =
// 854.
constexpr const char* kCpuFilter = "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";

std::string scaled(int width) {
  // The -2 lets FFmpeg derive the height from the aspect ratio and keep it even. Scaling comes
  // before the padding and the pixel format.
  return fmt::format("scale={}:-2:flags=lanczos,{}", width, kCpuFilter);
}

TEST(TranscodeArgs, WholeCommandLines) {
  // The fields are width, height, duration in seconds, frame rate and whether there is audio.
  const SourceInfo source{1920, 1080, 60, 30, true};
  const SourceInfo silent{1920, 1080, 60, 29.97002997002997, false};
  const EncoderCaps cpu;
  // The last flag is the one that differs from `gpu`: the encoder is there, but `scale_cuda` is
  // not.
  const EncoderCaps nvenc_only{true, true, false};
  const EncoderCaps gpu{true, true, true};
  struct Row {
    const char* what;
    std::optional<std::string> preset;
    double start;
    bool force_cfr;
    SourceInfo info;
    std::optional<double> gain;
    EncoderCaps caps;
    Args expected;
  };
  // A later start is split in two: a fast seek before `-i` to two seconds ahead of the target,
  // then an exact one of 2.000. So 10 gives 8 and 2, while 1.5 is too short to split and stays
  // after `-i`. A start of 99 in a 60-second source is first pulled back to 59, giving 57 and 2. A
  // known preset sets a bitrate; without one `-crf 23` applies. An unknown frame rate gets the
  // interval of 30 fps, and no `-r` even when a constant rate is asked for.
  const std::vector<Row> rows = {
      {"source quality, constant rate", std::nullopt, 0, true, source, std::nullopt, cpu,
       cat({{"ffmpeg", "-y", "-i", "/v/a.mp4", "-vf", kCpuFilter, "-r", "30", "-vsync", "cfr"},
            x264("60"),
            {"-crf", "23"},
            kAudio,
            kHlsTail})},
      {"1080P is no preset; no audio; 29.97", "1080P", 0, true, silent, std::nullopt, cpu,
       cat({{"ffmpeg", "-y", "-i", "/v/a.mp4", "-vf", kCpuFilter, "-r", "29.97002997002997",
             "-vsync", "cfr"},
            x264("59"),
            {"-crf", "23", "-an"},
            kHlsTail})},
      {"720p scales and sets the bitrate; no -r without force_cfr", "720p", 0, false, source,
       std::nullopt, cpu,
       cat({{"ffmpeg", "-y", "-i", "/v/a.mp4", "-vf", scaled(1280)},
            x264("60"),
            {"-b:v", "4M"},
            kAudio,
            kHlsTail})},
      {"2160p is 4k", "2160p", 1.5, false, source, std::nullopt, cpu,
       cat({{"ffmpeg", "-y", "-i", "/v/a.mp4", "-ss", "1.500", "-vf", scaled(3840)},
            x264("60"),
            {"-b:v", "25M"},
            kAudio,
            kHlsTail})},
      {"a start at 10 s: fast and exact seek; a gain of -2", "1080p_enhanced", 10, false, source,
       -2.0, cpu,
       cat({{"ffmpeg", "-y", "-ss", "8.000", "-i", "/v/a.mp4", "-ss", "2.000", "-vf", scaled(1920)},
            x264("60"),
            {"-b:v", "20M"},
            kAudio,
            {"-af", "volume=-2dB"},
            kHlsTail})},
      {"a start past the end seeks one second before it; -0.4 dB adds no filter", "480p", 99, false,
       source, -0.4, cpu,
       cat({{"ffmpeg", "-y", "-ss", "57.000", "-i", "/v/a.mp4", "-ss", "2.000", "-vf", scaled(854)},
            x264("60"),
            {"-b:v", "1536K"},
            kAudio,
            kHlsTail})},
      {"a negative start seeks nowhere; unknown rate", "1440p", -5, true,
       SourceInfo{640, 480, 0, 0, true}, std::nullopt, cpu,
       cat({{"ffmpeg", "-y", "-i", "/v/a.mp4", "-vf", scaled(2560)},
            x264("60"),
            {"-b:v", "14M"},
            kAudio,
            kHlsTail})},
      {"NVENC without scale_cuda decodes and filters on the CPU", "4k", 0, false, source,
       std::nullopt, nvenc_only,
       cat({{"ffmpeg", "-y", "-i", "/v/a.mp4", "-vf", scaled(3840), "-force_key_frames",
             "expr:gte(t,n_forced*2)", "-c:v", "h264_nvenc", "-preset", "p1", "-g", "60",
             "-keyint_min", "60", "-b:v", "25M"},
            kAudio,
            kHlsTail})},
      {"the GPU path", std::nullopt, 3, true, source, std::nullopt, gpu,
       cat({{"ffmpeg",
             "-y",
             "-ss",
             "1.000",
             "-hwaccel",
             "cuda",
             "-hwaccel_output_format",
             "cuda",
             "-i",
             "/v/a.mp4",
             "-ss",
             "2.000",
             "-vf",
             "scale_cuda=trunc(iw/2)*2:trunc(ih/2)*2",
             "-r",
             "30",
             "-vsync",
             "cfr",
             "-force_key_frames",
             "expr:gte(t,n_forced*2)",
             "-c:v",
             "h264_nvenc",
             "-preset",
             "p1",
             "-g",
             "60",
             "-keyint_min",
             "60",
             "-crf",
             "23"},
            kAudio,
            kHlsTail})},
      {"the GPU path scales to the target", "720p", 0, false, source, std::nullopt, gpu,
       cat({{"ffmpeg",
             "-y",
             "-hwaccel",
             "cuda",
             "-hwaccel_output_format",
             "cuda",
             "-i",
             "/v/a.mp4",
             "-vf",
             "scale_cuda=1280:-2",
             "-force_key_frames",
             "expr:gte(t,n_forced*2)",
             "-c:v",
             "h264_nvenc",
             "-preset",
             "p1",
             "-g",
             "60",
             "-keyint_min",
             "60",
             "-b:v",
             "4M"},
            kAudio,
            kHlsTail})},
  };
  for (const auto& row : rows) {
    // A mismatch does not end the loop, so every row is checked and `what` names those that
    // failed.
    EXPECT_EQ(build_transcode_args("/v/a.mp4", "/out", row.start, quality_from_preset(row.preset),
                                   row.force_cfr, row.info, row.gain, row.caps),
              row.expected)
        << row.what;
  }
}

TEST(TranscodeArgs, StreamCopyClampsItsSeekAndTakesARelativePathAsAFile) {
  const TranscodeQuality remux = quality_from_preset("apple_remux");
  ASSERT_TRUE(remux.stream_copy);
  // The question mark in `0:a:0?` makes the audio optional, so a source without any still maps.
  const Args copy_tail = {"-map",
                          "0:v:0",
                          "-map",
                          "0:a:0?",
                          "-c",
                          "copy",
                          "-bsf:v",
                          "hevc_mp4toannexb",
                          "-tag:v",
                          "hvc1",
                          "-avoid_negative_ts",
                          "make_zero",
                          "-f",
                          "hls",
                          "-hls_segment_type",
                          "fmp4",
                          "-hls_time",
                          "2",
                          "-hls_list_size",
                          "0",
                          "-hls_flags",
                          "append_list+independent_segments",
                          "-hls_fmp4_init_filename",
                          "init.mp4",
                          "-hls_segment_filename",
                          "/out/segment_%d.m4s",
                          "/out/playlist.m3u8"};
  const SourceInfo ten_seconds{1920, 1080, 10, 30, true};
  // The start of 30 is pulled back to one second before the end of a 10-second source, giving
  // 9.000. There is a single seek, before `-i`. The constant rate and the gain of -6 leave no
  // trace, since copied streams cannot be filtered.
  EXPECT_EQ(build_transcode_args("/v/a.mp4", "/out", 30, remux, true, ten_seconds, -6.0, {}),
            cat({{"ffmpeg", "-y", "-ss", "9.000", "-i", "/v/a.mp4"}, copy_tail}));
  // Without the `./` in front, a name beginning with a dash would be read as an option. The
  // negative start adds no seek.
  EXPECT_EQ(build_transcode_args("-x.mp4", "/out", -1, remux, true, SourceInfo{}, {}, {}),
            cat({{"ffmpeg", "-y", "-i", "./-x.mp4"}, copy_tail}));
}

TEST(AudioGain, FromTheFirstMaxVolumeLine) {
  // The gain brings the peak to -2 dB and is held between -12 and 0: a peak of -1.6 gives -0.4, a
  // quiet -20 would need +18 and gives 0, and 15 would need -17 and gives -12. In the first row
  // the later -30 would give 0, so -2 shows that the first line counts. Text that is not a whole
  // number gives no gain.
  const std::vector<std::pair<std::string, std::optional<double>>> rows = {
      {"[Parsed_volumedetect_0 @ 0x1] mean_volume: -9.0 dB\n"
       "[Parsed_volumedetect_0 @ 0x1] max_volume: 0.0 dB\n max_volume: -30.0 dB",
       -2.0},
      {"max_volume: -0.1 dB", -1.9},
      {"max_volume:-1.6dB", -0.4},
      {"max_volume: -20.0 dB", 0.0},
      {"max_volume: 15.0 dB", -12.0},
      {"max_volume: 1.2.3 dB", std::nullopt},
      {"max_volume: - dB", std::nullopt},
      {"mean_volume: -3.0 dB", std::nullopt},
  };
  for (const auto& [text, gain] : rows) {
    const auto got = gain_from_volumedetect(text);
    // Stops the test on a mismatch, so that `*got` below is never read from an empty result.
    ASSERT_EQ(got.has_value(), gain.has_value()) << text;
    if (gain) {
      // Decimal fractions such as -1.9 have no exact binary form, so the difference is allowed a
      // tiny margin.
      EXPECT_NEAR(*got, *gain, 1e-9) << text;
    }
  }
}

TEST(SourceProbe, ReadsFieldsByNameNotByPosition) {
  // ffprobe writes the asked entries in its own order, whatever the order asked; the first
  // video stream counts, whatever streams come before it.
  SourceInfo info;
  // Each wrong choice would show: the audio stream says 9 seconds and the container 13, but the
  // video's own 12.5 is expected, and the second video stream is 64 wide.
  read_source_facts(R"({"streams":[{"codec_type":"audio","duration":"9.0"},)"
                    R"({"width":1280,"height":720,"avg_frame_rate":"24/1","codec_type":"video",)"
                    R"("duration":"12.500000"},{"codec_type":"video","width":64,"height":64}],)"
                    R"("format":{"duration":"13.0"}})",
                    info);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_DOUBLE_EQ(info.duration, 12.5);
  EXPECT_DOUBLE_EQ(info.fps, 24);
  EXPECT_TRUE(info.has_audio);

  SourceInfo odd;
  // Nothing here is usable: a negative width, no height, a rate of 0/0 that cannot be divided, and
  // a duration that is no number. Each field falls back to its own default, one by one. Audio is
  // different: a readable list without an audio stream means there is none.
  read_source_facts(R"({"streams":[{"codec_type":"video","width":-3,"avg_frame_rate":"0/0",)"
                    R"("duration":"N/A"}],"format":{}})",
                    odd);
  EXPECT_EQ(odd.width, 1920u);
  EXPECT_EQ(odd.height, 1080u);
  EXPECT_DOUBLE_EQ(odd.duration, 0);
  EXPECT_DOUBLE_EQ(odd.fps, 30);
  EXPECT_FALSE(odd.has_audio);
}

TEST(SourceProbe, ContainerDurationServesAStreamWithoutOne) {
  SourceInfo info;
  read_source_facts(R"({"streams":[{"codec_type":"video","width":8,"height":8}],)"
                    R"("format":{"duration":"4.25"}})",
                    info);
  // Neither the stream nor any other stream gives a duration, so the container's is taken rather
  // than the default of 0.
  EXPECT_DOUBLE_EQ(info.duration, 4.25);

  SourceInfo unreadable;  // not JSON: every default stays, audio assumed present
  read_source_facts("garbage", unreadable);
  EXPECT_EQ(unreadable.width, 1920u);
  EXPECT_TRUE(unreadable.has_audio);
}

}  // namespace
}  // namespace varnica::services::transcode
