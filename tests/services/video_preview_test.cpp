// The preview folder of a video: its name, the complete-or-invisible reading, deletion and the
// FFmpeg command of a generation (with fake programs; the real run is in the route tests).
#include "services/importer/file_identity.hpp"
#include "services/transcode/ffmpeg_probe.hpp"
#include "services/video_preview/preview_frames.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::services::video_preview {
namespace {

namespace fs = std::filesystem;

TEST(VideoPreview, FolderNamesOnlyComeFromAlphanumericHashes) {
  const fs::path root = "/lib";
  struct Case {
    std::string hash;
    std::optional<std::string> folder;
  };
  // Only the first 16 characters name the folder, so the 20-character hash gets the same folder as
  // the first row, and a shorter one is used whole. A character that is no letter or digit refuses
  // the hash, which keeps paths from climbing out of the previews folder. The empty hash is
  // refused too, as it would name that folder itself.
  const Case cases[] = {
      {"0123456789abcdef", "/lib/previews/0123456789abcdef"},
      {"0123456789abcdefXYZ9", "/lib/previews/0123456789abcdef"},
      {"abcDEF1234", "/lib/previews/abcDEF1234"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"abc/../../x", std::nullopt},
      {"abc def", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto folder = preview_folder(root, c.hash);
    EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder)
        << c.hash;
  }
}

TEST(VideoPreview, OnlyACompletePreviewIsSeenAndDeletionIsQuiet) {
  test::TempDir root;
  const std::string hash = "00ff00ff00ff00ff";
  const fs::path folder = root / "previews/00ff00ff00ff00ff";
  fs::create_directories(folder);
  for (int i = 0; i < 7; ++i) {
    test::write_solid_image(folder / ("frame_" + std::to_string(i) + ".webp"), 8, 6, {1, 2, 3});
  }
  // The marker is written while frame 7 is still lacking, so the empty answers that follow are due
  // to that frame and not to a missing marker.
  test::write_file(folder / ".complete", "complete\n");
  EXPECT_TRUE(cached_preview_frames(root.path(), hash).empty()) << "seven frames";
  fs::create_directory(folder / "frame_7.webp");
  EXPECT_TRUE(cached_preview_frames(root.path(), hash).empty()) << "a folder is no frame";
  // The folder has to go before a file can take its name.
  fs::remove(folder / "frame_7.webp");
  // What FFmpeg leaves when it keeps no frame: an empty container.
  test::write_file(folder / "frame_7.webp", std::string("RIFF\0\0\0\0", 8));
  EXPECT_TRUE(cached_preview_frames(root.path(), hash).empty()) << "no WebP";
  test::write_file(folder / "frame_7.webp", "w");
  EXPECT_TRUE(cached_preview_frames(root.path(), hash).empty()) << "no WebP";
  test::write_solid_image(folder / "frame_7.webp", 8, 6, {1, 2, 3});
  // The same call now succeeds with nothing changed but frame 7, so the disk is read afresh each
  // time and an earlier empty answer is not remembered.
  const auto frames = cached_preview_frames(root.path(), hash);
  ASSERT_EQ(frames.size(), 8u);
  // Frames come back in the order of their numbers, so index 5 is frame_5.
  EXPECT_EQ(frames[5], folder / "frame_5.webp");
  fs::remove(folder / ".complete");
  EXPECT_TRUE(cached_preview_frames(root.path(), hash).empty()) << "no marker";

  delete_video_previews(root.path(), hash);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(root / "previews"));
  delete_video_previews(root.path(), hash);  // nothing there: nothing happens
  delete_video_previews(root.path(), "");    // never the previews folder itself
  EXPECT_TRUE(fs::exists(root / "previews"));
}

TEST(VideoPreview, GenerationRunsOneFfmpegAndPublishesNothingIncomplete) {
  // For 10 seconds the first still lies at 0.5 and the step is 1.125, which makes the eighth 0.5 +
  // 7 * 1.125 = 8.375. No still is taken at the very start or end.
  EXPECT_EQ(preview_seek_times(10.0),
            (std::vector<std::string>{"0.500", "1.625", "2.750", "3.875", "5.000", "6.125", "7.250",
                                      "8.375"}));
  test::FakeFfmpeg fake;
  test::TempDir root;
  const fs::path video = root / "v.mp4";
  test::write_file(video, "video");
  const std::string hash = *importer::compute_file_hash(video);
  // Counts only runs with more than one argument, which leaves out checks such as a lone
  // "-version".
  auto grabs = [&] {
    std::size_t n = 0;
    for (const auto& run : fake.ffmpeg_runs()) n += run.size() > 1;
    return n;
  };

  // Too short: probed, never rendered.
  fake.set_probe_output(R"({"streams":[{"width":8,"height":8}],"format":{"duration":"0.1"}})");
  {
    transcode::FfmpegTools tools;
    generate_preview_frames({video.string()}, root.path(), hash, tools);
  }
  EXPECT_EQ(grabs(), 0u);

  // The fake writes one still per run only: the stills missing after the key-frame run are
  // asked for again decoding every frame; still incomplete, nothing is published and no work
  // folder stays.
  fake.set_probe_output(R"({"streams":[{"width":8,"height":8}],"format":{"duration":"10"}})");
  transcode::FfmpegTools tools;
  // The first path is not on disk; the command checked below reads the second, so a missing file
  // is passed over and does not end the generation.
  generate_preview_frames({(root / "gone.mp4").string(), video.string()}, root.path(), hash, tools);
  ASSERT_EQ(grabs(), 2u);
  // The last run but one is the key-frame run; the last is the one that asks again.
  const auto run = fake.ffmpeg_runs()[fake.ffmpeg_runs().size() - 2];
  // Three leading arguments, then four for each of the eight inputs (-ss, time, -i, path) and
  // eleven for each of the eight outputs, 123 in all. The outputs therefore start at 3 + 32 = 35,
  // and the first one ends before 46.
  ASSERT_EQ(run.size(), 3u + 8 * 4 + 8 * 11);
  EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 7),
            (std::vector<std::string>{"-y", "-skip_frame", "nokey", "-ss", "0.500", "-i",
                                      video.string()}));
  // run[45] is the output path. It is compared with itself, so only the ten arguments before it
  // are really checked.
  EXPECT_EQ(std::vector<std::string>(run.begin() + 35, run.begin() + 46),
            (std::vector<std::string>{"-map", "0:v", "-frames:v", "1", "-vf", "scale=400:-1",
                                      "-c:v", "libwebp", "-quality", "80", run[45]}));
  EXPECT_EQ(fs::path(run.back()).filename(), "frame_7.webp");
  const auto again = fake.ffmpeg_runs().back();
  // Without the -skip_frame pair only "-y" leads, and seven stills remain: 1 + 28 + 77 = 106
  // arguments. The times 0.500 to 7.250 show that the still at 8.375 was the one already written.
  ASSERT_EQ(again.size(), 1u + 7 * 4 + 7 * 11);
  EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 5),
            (std::vector<std::string>{"-y", "-ss", "0.500", "-i", video.string()}));
  // Index 25 is the -ss of the seventh input, so 26 is its time.
  EXPECT_EQ(again[1 + 6 * 4 + 1], "7.250");
  // The outputs follow the seven inputs, at 1 + 28 = 29, and the inputs are counted from 0 again.
  EXPECT_EQ(std::vector<std::string>(again.begin() + 29, again.begin() + 31),
            (std::vector<std::string>{"-map", "0:v"}));
  EXPECT_EQ(fs::path(again.back()).filename(), "frame_6.webp");
  EXPECT_TRUE(cached_preview_frames(root.path(), hash).empty());
  std::size_t left = 0;
  // The iterator throws if the previews folder does not exist, so this also requires the folder
  // itself to stay.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "previews")) ++left;
  EXPECT_EQ(left, 0u);
}

TEST(VideoPreview, AFailedGenerationIsLoggedWithFfmpegsErrorAndReportedOnce) {
  test::FakeFfmpeg fake;
  test::TempDir root;
  const fs::path video = root / "v.mp4";
  test::write_file(video, "video");
  const std::string hash = *importer::compute_file_hash(video);
  fake.set_probe_output(R"({"streams":[{"width":8,"height":8}],"format":{"duration":"10"}})");
  transcode::FfmpegTools tools;

  fake.make_grab_fail("Invalid data found when processing input");
  test::LogCapture log;
  generate_preview_frames({video.string()}, root.path(), hash, tools);
  EXPECT_TRUE(log.contains("Invalid data found when processing input"));
  // Asking takes the record away, hence the opposite answer in the next line.
  EXPECT_TRUE(take_failed_generation(root.path(), hash));
  EXPECT_FALSE(take_failed_generation(root.path(), hash)) << "told once";

  // A generation that finds the preview made (here by hand) leaves no failure behind.
  generate_preview_frames({video.string()}, root.path(), hash, tools);
  // The generation above has failed again and its record is deliberately not taken, so the final
  // check shows that a record was cleared, not that none was ever made.
  const fs::path folder = *preview_folder(root.path(), hash);
  fs::create_directories(folder);
  for (std::size_t i = 0; i < kPreviewFrameCount; ++i) {
    // The fake's own frame bytes are used because a file that is no WebP would not count as a
    // frame.
    test::write_file(folder / ("frame_" + std::to_string(i) + ".webp"), fake.frame_bytes());
  }
  test::write_file(folder / ".complete", "complete\n");
  // The fake is still set to fail, so running FFmpeg again would record a new failure.
  generate_preview_frames({video.string()}, root.path(), hash, tools);
  EXPECT_FALSE(take_failed_generation(root.path(), hash));
}

}  // namespace
}  // namespace varnica::services::video_preview
