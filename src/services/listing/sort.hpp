// The sort orders of the image list: one name gives both the SQL order of every directory's
// rows and the in-memory comparator of the merged list, and the two agree (the name and
// folder orders fold ASCII letters only, as SQLite's LOWER does), so a merged page neither
// skips nor repeats an image. Pure functions, callable from any thread.
#pragma once
#include "services/listing/list_item.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::listing {

// The ORDER BY text of a sort name; unknown names (and "newest") order newest first.
std::string_view order_by_clause(std::string_view sort);

// Sorts merged list items by a sort name (stable; equal items keep their merged order), or
// shuffles them for "random". Lists of fewer than two items stay as they are.
void sort_image_items(std::vector<nlohmann::json>& items, std::string_view sort);

// What the comparator of a sort name reads of one item.
struct SortKey {
  std::string text;
  std::int64_t integer = 0;
  double number = 0;
  bool missing = false;
  std::int64_t id = 0;
};

// The key of the item that `row` becomes, read as sort_image_items reads that item, so rows
// can be merged before any item is built.
SortKey sort_key_of(const ImageListRow& row, std::string_view sort);

// The positions 0 .. count - 1 in a random order: the merge of the "random" sort.
std::vector<std::size_t> shuffled_order(std::size_t count);
// `k` distinct positions of 0 .. count - 1 (k <= count), every choice and order of them
// equally likely: the first k of shuffled_order(count), in time and memory of order k.
std::vector<std::size_t> sampled_positions(std::size_t count, std::size_t k);

// Puts one run of keys in comparator order (stable; cheap when it already is). A directory's
// rows arrive almost always in that order; NULL and empty texts are where they may not.
void sort_run(std::vector<SortKey>& run, std::string_view sort);

// Where a merged position comes from: the run and the key's index in it.
struct RunPosition {
  std::size_t run = 0;
  std::size_t index = 0;
};

// The merged order of runs, each in comparator order (sort_run): the stable sort of their
// concatenation, a k-way merge in which equal keys go to the earlier run. Not for "random".
//
// How many keys of each run come before position `rank` of the merged order (every key of
// each run when the runs hold no more than `rank` keys).
std::vector<std::size_t> merged_split(const std::vector<const std::vector<SortKey>*>& runs,
                                      std::string_view sort, std::size_t rank);
// The `count` positions of the merged order that follow the keys before `start` (one index per
// run: merged_split's of a position, or all zeros for the first).
std::vector<RunPosition> merge_runs(const std::vector<const std::vector<SortKey>*>& runs,
                                    std::string_view sort, const std::vector<std::size_t>& start,
                                    std::size_t count);

// Whether the order of `sort` is "random".
bool is_random_order(std::string_view sort);
// Whether the databases index the order of `sort` (the two time orders), so a page can walk
// that index and stop after its rows.
bool is_indexed_order(std::string_view sort);

}  // namespace varnica::services::listing
