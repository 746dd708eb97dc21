// The pure parts of the image list: tag and rating lists, page windows, the item, the sort
// orders and the folder names.
#include "services/listing/filters.hpp"
#include "services/listing/folder_view.hpp"
#include "services/listing/list_item.hpp"
#include "services/listing/sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace varnica::services::listing {
namespace {

using nlohmann::json;

TEST(ImageListFilters, SplitsTagAndRatingLists) {
  // Entries are trimmed, lower-cased and have inner spaces turned into underscores; the blank
  // entry between the commas is dropped.
  EXPECT_EQ(split_tag_list(" Blue Sky, ,CAT"), (std::vector<std::string>{"blue_sky", "cat"}));
  EXPECT_EQ(split_tag_list("\u00A0\u00C9t\u00C9\u3000"),
            (std::vector<std::string>{"\u00E9t\u00E9"}));
  EXPECT_TRUE(split_tag_list(",,,").empty());
  // Ratings must match exactly, unlike tags: "R" fails on its case and " x" on its leading space,
  // so only two of the four entries remain.
  EXPECT_EQ(split_rating_list("pg13,R, x,xxx"), (std::vector<std::string>{"pg13", "xxx"}));
  // In SQL a NULL rating compared with IN gives NULL, which would drop the row, so unrated images
  // need the extra IS NULL branch.
  EXPECT_EQ(rating_condition({"pg", "x"}), "(i.rating IN ('pg','x') OR i.rating IS NULL)");
}

TEST(ImageListFilters, PageWindowClampsAndSaturates) {
  // Page and page size are each raised to 1, and the offset follows from the raised values: (1 -
  // 1) * 1 = 0.
  auto w = page_window(-3, 0, 400);
  EXPECT_EQ(w.page, 1);
  EXPECT_EQ(w.per_page, 1);
  EXPECT_EQ(w.offset, 0);
  // The size is capped before the offset is worked out: (3 - 1) * 400 = 800, where the requested
  // 1000 would have given 2000.
  w = page_window(3, 1000, 400);
  EXPECT_EQ(w.per_page, 400);
  EXPECT_EQ(w.offset, 800);
  // (INT64_MAX - 1) * 400 does not fit in 64 bits, so the offset must stop at the largest value
  // instead of wrapping to a negative one.
  w = page_window(INT64_MAX, 400, 400);
  EXPECT_EQ(w.offset, INT64_MAX);
  EXPECT_EQ(saturating_add(INT64_MAX, 400), INT64_MAX);
}

TEST(ImageListFilters, TimeframeCutOffIsUtcInstant) {
  // This instant is 2024-03-20 15:04:05 UTC. A week back keeps the time of day, and a year is 365
  // days, so with 29 February 2024 in between it lands on 21 March rather than 20 March.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1710947045));
  EXPECT_EQ(timeframe_cutoff_utc("week", now), "2024-03-13 15:04:05");
  EXPECT_EQ(timeframe_cutoff_utc("year", now), "2023-03-21 15:04:05");
  // Names are case-sensitive, and an unknown one gives no cut-off rather than a default.
  EXPECT_FALSE(timeframe_cutoff_utc("Week", now));
  EXPECT_FALSE(timeframe_cutoff_utc("decade", now));
  EXPECT_TRUE(timeframe_cutoff_utc("today", now));
}

TEST(ImageListItem, KeysUrlsAndDefaults) {
  // The row mixes values that must become null (the NaN, which JSON cannot hold) with values that
  // only look missing: a duration of 0.0 and a false favourite have to survive as they are.
  ImageListRow row;
  row.id = 42;
  row.filename = "h.png";
  row.file_hash = "a b";
  row.cfg_scale = std::numeric_limits<double>::quiet_NaN();
  row.duration = 0.0;
  row.is_favorite = false;
  // With no file entry for id 42 the path is null and the status "unknown". The library id is
  // percent-encoded from its UTF-8 bytes, so é becomes %C3%A9, while the hash goes into the URL as
  // it stands, space included.
  const auto items = build_image_list_items({row}, {}, {}, 7, std::string("lib é"), std::nullopt);
  ASSERT_EQ(items.size(), 1u);
  const json& item = items[0];
  // Pins the number of keys in an item, so adding or removing a field means changing this count
  // too.
  EXPECT_EQ(item.size(), 31u);
  EXPECT_EQ(item["thumbnail_url"],
            "/api/images/42/thumbnail?directory_id=7&library_id=lib%20%C3%A9&file_hash=a b");
  EXPECT_EQ(item["url"],
            "/api/images/42/file?directory_id=7&library_id=lib%20%C3%A9&file_hash=a b");
  EXPECT_EQ(item["library_id"], "lib é");
  EXPECT_EQ(item["file_status"], "unknown");
  EXPECT_TRUE(item["file_path"].is_null());
  EXPECT_EQ(item["tags"], json::array());
  EXPECT_TRUE(item["cfg_scale"].is_null());
  EXPECT_EQ(item["duration"], 0.0);
  EXPECT_EQ(item["is_favorite"], false);

  // Now the file and tag maps have entries for id 42, which supply the status and the tags.
  // Without a library id the URLs fall back to "primary".
  const auto primary = build_image_list_items({row}, {{42, {"/p/h.png", "missing"}}},
                                              {{42, {tag_label("general", "cat")}}}, 7,
                                              std::nullopt, std::string("Pics"));
  EXPECT_EQ(primary[0]["url"],
            "/api/images/42/file?directory_id=7&library_id=primary&file_hash=a b");
  EXPECT_EQ(primary[0]["file_status"], "missing");
  EXPECT_EQ(primary[0]["tags"].dump(), R"([{"category":"general","name":"cat"}])");
  EXPECT_EQ(percent_encode_component("a-Z_0.~/"), "a-Z_0.~%2F");
}

std::vector<std::int64_t> ids_of(const std::vector<json>& items) {
  std::vector<std::int64_t> ids;
  for (const json& i : items) ids.push_back(i["id"].get<std::int64_t>());
  return ids;
}

// The date key is file_modified_at, or created_at where that is null or absent, so item 1 sorts by
// 2024-01-02. Item 3 has neither and counts as the oldest: last under "newest", first under
// "oldest".
TEST(ImageListSort, OrdersByKeyThenIdAndFoldsAsciiOnly) {
  std::vector<json> items = {
      {{"id", 1},
       {"file_modified_at", nullptr},
       {"created_at", "2024-01-02"},
       {"original_filename", "zebra"}},
      {{"id", 2}, {"file_modified_at", "2024-01-03"}, {"original_filename", "Zebra"}},
      {{"id", 3}, {"original_filename", "apple"}},
      {{"id", 4}, {"file_modified_at", "2024-01-01"}, {"original_filename", "\u00C9clair"}},
  };
  auto sorted = items;
  sort_image_items(sorted, "newest");
  EXPECT_EQ(ids_of(sorted), (std::vector<std::int64_t>{2, 1, 4, 3}));
  sorted = items;
  sort_image_items(sorted, "Oldest");  // unknown names sort as newest
  EXPECT_EQ(ids_of(sorted), (std::vector<std::int64_t>{2, 1, 4, 3}));
  sorted = items;
  sort_image_items(sorted, "oldest");
  EXPECT_EQ(ids_of(sorted), (std::vector<std::int64_t>{3, 4, 1, 2}));
  sorted = items;
  // Zebra and zebra tie and fall back to id; É stays upper-case, like SQLite's LOWER.
  sort_image_items(sorted, "filename_asc");
  EXPECT_EQ(ids_of(sorted), (std::vector<std::int64_t>{3, 1, 2, 4}));
}

TEST(ImageListSort, NumericKeysAndMissingDurations) {
  std::vector<json> items = {
      {{"id", 1}, {"duration", 5.0}, {"file_size", 1.5}, {"width", 10}},
      {{"id", 2}, {"duration", nullptr}, {"file_size", 100}, {"width", 10}, {"height", 10}},
      {{"id", 3}, {"duration", 0.0}, {"file_size", "9"}, {"width", 2}, {"height", 2}},
  };
  auto sorted = items;
  sort_image_items(sorted, "duration_shortest");
  // A missing duration goes last in both directions, so "longest" is not simply "shortest"
  // reversed; a real 0.0 is an ordinary value and leads the shortest.
  EXPECT_EQ(ids_of(sorted), (std::vector<std::int64_t>{3, 1, 2}));
  sorted = items;
  sort_image_items(sorted, "duration_longest");
  EXPECT_EQ(ids_of(sorted), (std::vector<std::int64_t>{1, 3, 2}));
  sorted = items;
  // The sizes are an integer, a string and a fraction. Compared as text, "9" would come before
  // 100; the larger number has to lead.
  sort_image_items(sorted, "filesize_largest");
  EXPECT_EQ(ids_of(sorted), (std::vector<std::int64_t>{2, 3, 1}));
  sorted = items;
  // Both sides count: 10 x 10 beats 2 x 2, and item 1 comes last because it has a width but no
  // height, though its width equals that of item 2.
  sort_image_items(sorted, "resolution_high");
  EXPECT_EQ(ids_of(sorted), (std::vector<std::int64_t>{2, 3, 1}));
  sorted = items;
  // A random order has no expected sequence, so only the number of items is checked.
  sort_image_items(sorted, "random");
  EXPECT_EQ(sorted.size(), 3u);
}

// Any page of the merged order, started from merged_split, is that page of the items' stable
// sort over the runs' concatenation: runs of uneven lengths (one empty) whose keys tie across
// runs, ids included, and within a run on the primary key.
TEST(ImageListSort, PageOfMergedRunsFromSplitIsPageOfStableSort) {
  // The fixed seed makes the generator give the same numbers on every run, so a failing sort name
  // and offset can be reproduced.
  std::mt19937 rng(7);
  for (const char* sort : {"newest", "oldest", "filesize_smallest", "duration_shortest"}) {
    std::vector<std::vector<SortKey>> keys(6);
    std::vector<json> items;  // every run's rows as items, the run beside
    for (std::size_t r = 0; r < keys.size(); ++r) {
      // Run 2 is the empty one; the others have 1 to 40 rows.
      const std::size_t length = r == 2 ? 0 : 1 + rng() % 40;
      std::vector<json> run_items;
      for (std::size_t k = 0; k < length; ++k) {
        ImageListRow row;
        row.id = static_cast<std::int64_t>(k);  // the same ids in every run
        // Only four dates are possible, so a run of more than four rows must repeat one. The few
        // sizes and durations force ties in the same way.
        row.file_modified_at = "2024-01-0" + std::to_string(rng() % 4);
        row.file_size = rng() % 5;
        // About one row in three gets no duration, which brings the missing-value rule into the
        // merge as well.
        if (rng() % 3) row.duration = static_cast<double>(rng() % 3);
        // Key and item are built from the same row, so the merge over keys and the sort over items
        // can be compared position by position.
        keys[r].push_back(sort_key_of(row, sort));
        run_items.push_back({{"id", row.id},
                             {"run", r},
                             {"file_modified_at", *row.file_modified_at},
                             {"file_size", *row.file_size},
                             {"duration", row.duration ? json(*row.duration) : json()}});
      }
      sort_run(keys[r], sort);
      sort_image_items(run_items, sort);  // in run order, as the run's keys are
      items.insert(items.end(), run_items.begin(), run_items.end());
    }
    // The items were appended run by run, so a stable sort leaves full ties in run order. The
    // merge has to break them the same way, with the earlier run first.
    sort_image_items(items, sort);
    // These pointers refer to the vectors inside keys, so keys must not grow or be sorted again
    // from here on.
    std::vector<const std::vector<SortKey>*> runs;
    for (const auto& run : keys) runs.push_back(&run);
    // Offsets run to one past the item count, so a page starting exactly at the end and one
    // starting beyond it are both tried and must be empty.
    for (std::size_t offset = 0; offset <= items.size() + 1; ++offset) {
      const auto page = merge_runs(runs, sort, merged_split(runs, sort, offset), 5);
      // With 100 items, offset 98 leaves a page of 2. The inner min keeps the unsigned subtraction
      // from wrapping at offset 101. This must be an ASSERT, since the loop below indexes items by
      // the page's length.
      ASSERT_EQ(page.size(),
                std::min<std::size_t>(5, items.size() - std::min(offset, items.size())))
          << sort << " from " << offset;
      for (std::size_t k = 0; k < page.size(); ++k) {
        const json& want = items[offset + k];
        EXPECT_EQ(page[k].run, want["run"].get<std::size_t>()) << sort << " at " << offset + k;
        // A merged entry holds a run number and an index into that sorted run, not the key itself,
        // so the id is looked up through keys.
        EXPECT_EQ(keys[page[k].run][page[k].index].id, want["id"].get<std::int64_t>())
            << sort << " at " << offset + k;
      }
    }
  }
}

// A random page drawn from a folder's rows kept whole: distinct positions in range, each
// position as likely as any other in any place of the draw.
TEST(ImageListSort, SampledPositionsAreDistinctAndReachEveryPosition) {
  EXPECT_TRUE(sampled_positions(0, 0).empty());
  std::vector<std::vector<int>> seen(10, std::vector<int>(3, 0));  // position, place in draw
  // Each position should land in each place about 2000 / 10 = 200 times, with a standard deviation
  // near 13. The limit of 100 lies more than seven deviations below, so a fair draw practically
  // never fails.
  for (int round = 0; round < 2000; ++round) {
    const std::vector<std::size_t> drawn = sampled_positions(10, 3);
    ASSERT_EQ(drawn.size(), 3u);
    // A set drops repeats, so a size of 3 proves that the three positions differ.
    EXPECT_EQ(std::set<std::size_t>(drawn.begin(), drawn.end()).size(), 3u);
    for (std::size_t place = 0; place < drawn.size(); ++place) {
      // Stops the test before an out-of-range position is used as an index into seen.
      ASSERT_LT(drawn[place], 10u);
      ++seen[drawn[place]][place];
    }
  }
  // 200 expected for each; a draw that favoured or never reached a position would stand out.
  for (const auto& places : seen)
    for (int n : places) EXPECT_GT(n, 100);
  // Drawing all 7 of 7 has to give each position once, so the sorted draw is exactly 0 to 6.
  std::vector<std::size_t> all = sampled_positions(7, 7);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(FolderView, NamesAndOrder) {
  EXPECT_EQ(folder_leaf_name("C:\\Pics\\beach"), "beach");
  EXPECT_EQ(folder_leaf_name("/home/u/Beach/"), "Beach");
  // A drive root has no last component to show, so the whole path stands in for the name.
  EXPECT_EQ(folder_leaf_name("C:\\"), "C:\\");
  // The last components are equal once case is folded, so the tie is settled otherwise, with the
  // C: path first. Only one direction may be true, as std::sort needs a strict order.
  EXPECT_TRUE(compare_folder_names("C:\\Pics\\beach", "D:\\old\\Beach"));
  EXPECT_FALSE(compare_folder_names("D:\\old\\Beach", "C:\\Pics\\beach"));
  EXPECT_TRUE(compare_folder_names("/x/zzz", ""));  // the unfiled group comes last
  // Full lower-casing: \u00C9 folds to \u00E9, so the second letters decide.
  EXPECT_FALSE(compare_folder_names("/x/\u00C9tb", "/x/\u00E9ta"));
  EXPECT_TRUE(compare_folder_names("/x/\u00E9ta", "/x/\u00C9tb"));
}

}  // namespace
}  // namespace varnica::services::listing
