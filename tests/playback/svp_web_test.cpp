// The pieces of the web download that read yt-dlp's output and facts, and the record cap.
#include "playback/svp_web.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace varnica::playback {
namespace {

using nlohmann::json;

TEST(SvpWebOutput, ProgressPathsAndFormatSelectorsAreReadAsYtDlpWritesThem) {
  // Percentages are clamped to 0..100, so 250 reads as 100 and -3 as 0. A line yields no value
  // when it lacks the [download] tag or when the text before the percent sign is not a number, as
  // in "a%b.mp4".
  const std::vector<std::pair<std::string, std::optional<double>>> progress = {
      {"[download]  42.5% of ~ 10.00MiB at 1.00MiB/s ETA 00:05", 42.5},
      {"[download] 100% of 10.00MiB in 00:00:02", 100},
      {"[download] 250%% done", 100},
      {"[download] -3% odd", 0},
      {"[download] Destination: /x/a%b.mp4", std::nullopt},
      {"[download] abc% of it", std::nullopt},
      {"[info] 42% of nothing", std::nullopt},
      {"[download] 12.0%", 12},
  };
  for (const auto& [line, expected] : progress) {
    EXPECT_EQ(parse_download_progress(line), expected) << line;
  }
  // A quoted path runs from the first quote to the last, so the inner quotes of A "B" survive, and
  // two adjacent quotes give an empty path rather than none. A destination loses its surrounding
  // blanks, and one made of blanks alone gives none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> paths = {
      {R"([Merger] Merging formats into "/d/web_downloads/A "B"-x.mp4")",
       "/d/web_downloads/A \"B\"-x.mp4"},
      {"[download] Destination: /d/web_downloads/a-b.f137.mp4  ", "/d/web_downloads/a-b.f137.mp4"},
      {"[download] Destination:   ", std::nullopt},
      {R"(odd "" line)", ""},
      {"[download] /d/x.mp4 has already been downloaded", std::nullopt},
  };
  for (const auto& [line, expected] : paths) {
    EXPECT_EQ(extract_download_path(line), expected) << line;
  }
  EXPECT_EQ(web_format_selector("720p"), "bestvideo[height<=720]+bestaudio/best[height<=720]/best");
  EXPECT_EQ(web_format_selector("4k"), web_format_selector("2160p"));
  EXPECT_EQ(web_format_selector("2160p"),
            "bestvideo[height<=2160]+bestaudio/best[height<=2160]/best");
  EXPECT_EQ(web_format_selector("best"), "bestvideo+bestaudio/best");
  // Quality names are case-sensitive: "720P" matches no height and falls back to the selector
  // without a limit.
  EXPECT_EQ(web_format_selector("720P"), "bestvideo+bestaudio/best");
}

TEST(SvpWebOutput, DrmFactsFollowTheMembersYtDlpDumps) {
  struct Case {
    json info;
    json facts;
  };
  // The drm_style member counts by being present, even with a null value, while a "drm" member has
  // no effect. An upcoming stream is live but a finished one is not, and a title that is not a
  // string becomes null.
  const Case cases[] = {
      {{{"title", "A"}}, {{"drm", false}, {"live", false}, {"title", "A"}}},
      {{{"drm_style", nullptr}, {"title", 5}},
       {{"drm", true}, {"live", false}, {"title", nullptr}}},
      {{{"_has_drm", true}, {"is_live", true}},
       {{"drm", true}, {"live", true}, {"title", nullptr}}},
      {{{"drm", "yes"}, {"live_status", "is_upcoming"}},
       {{"drm", false}, {"live", true}, {"title", nullptr}}},
      {{{"live_status", "was_live"}}, {{"drm", false}, {"live", false}, {"title", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(drm_facts(c.info), c.facts) << c.info.dump();
}

TEST(SvpWebRecords, TheOldestFinishedRecordMakesRoomAndRunningOnesAreKept) {
  WebDownloads downloads;
  // Fills the store to its cap with running records. The ids "3" and "7" used below need a cap
  // above 7.
  for (std::size_t i = 0; i < kMaxWebDownloads; ++i) ASSERT_TRUE(downloads.add(std::to_string(i)));
  // With no finished record to drop, a full store refuses the new one instead of pushing out a
  // running download.
  EXPECT_FALSE(downloads.add("one-too-many"));
  // "7" finishes before "3", yet "3" is the one dropped below: age goes by when a record was
  // added, not by when it finished.
  downloads.update("7", [](WebDownload& d) { d.status = WebDownloadStatus::Failed; });
  downloads.update("3", [](WebDownload& d) { d.status = WebDownloadStatus::Ready; });
  ASSERT_TRUE(downloads.add("new"));
  EXPECT_FALSE(downloads.get("3"));
  EXPECT_TRUE(downloads.get("7"));
  EXPECT_EQ(downloads.size(), kMaxWebDownloads);

  WebDownload odd;
  // The JSON library would keep a NaN as a number and only print it as null, so is_null proves
  // that the value itself was replaced.
  odd.progress = std::nan("");
  EXPECT_TRUE(web_download_json("x", odd).at("progress").is_null());
}

}  // namespace
}  // namespace varnica::playback
