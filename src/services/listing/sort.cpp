/*
 * Turns a sort name into an SQL clause and into a matching in-memory comparison of keys. One table
 * row ties the two together, and keys are read either from finished JSON items or straight from
 * database rows. Whole lists go through sort_image_items; separate runs go through sort_run, then
 * merged_split to find where a page starts, then merge_runs to read it. The runs must be in
 * comparator order before those last two calls, as they rely on binary search and on comparing
 * heads. The only state kept between calls is a random generator per thread.
 */
#include "services/listing/sort.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

namespace varnica::services::listing {
namespace {

enum class Order {
  Newest,
  Oldest,
  Random,
  FilenameAsc,
  FilenameDesc,
  FilesizeLargest,
  FilesizeSmallest,
  ResolutionHigh,
  ResolutionLow,
  DurationLongest,
  DurationShortest,
  FolderAsc,
  FolderDesc,
};

struct OrderSpec {
  std::string_view name;
  Order order;
  std::string_view sql;
};

// The first row doubles as the fallback of spec_of, so "newest" has to stay on top. Apart from
// "random", each clause ends with the id in the same direction as its main column, which makes
// ties repeatable and lets KeyLess reverse both parts at once. A change to a clause needs the same
// change in key_of, sort_key_of, compare_primary and descending. The clauses expect the images
// table under the alias i.
constexpr OrderSpec kOrders[] = {
    {"newest", Order::Newest,
     "ORDER BY COALESCE(i.file_modified_at, i.created_at) DESC, i.id DESC"},
    {"oldest", Order::Oldest, "ORDER BY COALESCE(i.file_modified_at, i.created_at) ASC, i.id ASC"},
    {"random", Order::Random, "ORDER BY RANDOM()"},
    {"filename_asc", Order::FilenameAsc, "ORDER BY LOWER(i.original_filename) ASC, i.id ASC"},
    {"filename_desc", Order::FilenameDesc, "ORDER BY LOWER(i.original_filename) DESC, i.id DESC"},
    {"filesize_largest", Order::FilesizeLargest,
     "ORDER BY COALESCE(i.file_size, 0) DESC, i.id DESC"},
    {"filesize_smallest", Order::FilesizeSmallest,
     "ORDER BY COALESCE(i.file_size, 0) ASC, i.id ASC"},
    {"resolution_high", Order::ResolutionHigh,
     "ORDER BY COALESCE(i.width, 0) * COALESCE(i.height, 0) DESC, i.id DESC"},
    {"resolution_low", Order::ResolutionLow,
     "ORDER BY COALESCE(i.width, 0) * COALESCE(i.height, 0) ASC, i.id ASC"},
    {"duration_longest", Order::DurationLongest,
     "ORDER BY COALESCE(i.duration, 0) DESC, i.id DESC"},
    {"duration_shortest", Order::DurationShortest,
     "ORDER BY CASE WHEN i.duration IS NULL THEN 1 ELSE 0 END ASC, COALESCE(i.duration, 0) ASC, "
     "i.id ASC"},
    {"folder_asc", Order::FolderAsc, "ORDER BY COALESCE(LOWER(i.import_source), '') ASC, i.id ASC"},
    {"folder_desc", Order::FolderDesc,
     "ORDER BY COALESCE(LOWER(i.import_source), '') DESC, i.id DESC"},
};

const OrderSpec& spec_of(std::string_view sort) {
  for (const OrderSpec& s : kOrders) {
    if (s.name == sort) return s;
  }
  return kOrders[0];
}

// A JSON null counts as absent, as NULL does for COALESCE in the SQL, so callers have one case to
// handle. The pointer refers into `item` and lasts only as long as it does.
const nlohmann::json* member(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return nullptr;
  const auto it = item.find(key);
  return it == item.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> read_text(const nlohmann::json& item, const char* key) {
  const nlohmann::json* v = member(item, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::int64_t read_integer(const nlohmann::json& item, const char* key) {
  const nlohmann::json* v = member(item, key);
  if (!v) return 0;
  // nlohmann's is_number_integer is also true for unsigned values, so these are excluded here and
  // get their own range check below. An unsigned value above INT64_MAX yields 0, as do fractional
  // numbers and text.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

double read_number(const nlohmann::json& item, const char* key) {
  const nlohmann::json* v = member(item, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// The product of two sides; sides come from 32-bit columns, other values wrap, never trap.
std::int64_t area(std::int64_t width, std::int64_t height) {
  // Signed overflow is undefined in C++, so the multiplication is done on unsigned values, where
  // it wraps. For 1920 by 1080 the result is simply 2073600.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(width) *
                                   static_cast<std::uint64_t>(height));
}

// Fills only the field that compare_primary reads for this order, plus the id for ties; the rest
// keep their defaults. sort_key_of does the same from a database row, and the two must give equal
// keys for the same image.
SortKey key_of(const nlohmann::json& item, Order order) {
  SortKey k;
  k.id = read_integer(item, "id");
  switch (order) {
    case Order::Newest:
    case Order::Oldest:
      // The creation time stands in only when the modification time is absent or not text. The
      // times are compared as text, so their order is that of their characters.
      k.text = read_text(item, "file_modified_at")
                   .value_or(read_text(item, "created_at").value_or(std::string()));
      break;
    case Order::FilenameAsc:
    case Order::FilenameDesc:
      k.text = ascii_lower(read_text(item, "original_filename").value_or(std::string()));
      break;
    case Order::FolderAsc:
    case Order::FolderDesc:
      k.text = ascii_lower(read_text(item, "import_source").value_or(std::string()));
      break;
    case Order::FilesizeLargest:
    case Order::FilesizeSmallest:
      k.integer = read_integer(item, "file_size");
      break;
    case Order::ResolutionHigh:
    case Order::ResolutionLow:
      k.integer = area(read_integer(item, "width"), read_integer(item, "height"));
      break;
    case Order::DurationLongest:
    case Order::DurationShortest:
      k.number = read_number(item, "duration");
      // Kept apart from the number because a missing duration and a real 0 both read as 0.0. Only
      // the shortest-first order tells them apart.
      k.missing = member(item, "duration") == nullptr;
      break;
    case Order::Random:
      break;
  }
  return k;
}

// -1, 0 or 1 for the primary key in ascending sense.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// Compares in the ascending sense whatever the order; KeyLess applies the direction afterwards. A
// result of 0 means that the id decides.
int compare_primary(const SortKey& a, const SortKey& b, Order order) {
  switch (order) {
    case Order::Newest:
    case Order::Oldest:
    case Order::FilenameAsc:
    case Order::FilenameDesc:
    case Order::FolderAsc:
    case Order::FolderDesc:
      return std::clamp(a.text.compare(b.text), -1, 1);  // bytes compared as unsigned
    case Order::FilesizeLargest:
    case Order::FilesizeSmallest:
    case Order::ResolutionHigh:
    case Order::ResolutionLow:
      return three_way(a.integer, b.integer);
    case Order::DurationLongest:
      return three_way(a.number, b.number);  // NaN compares equal both ways
    case Order::DurationShortest:
      // A missing duration goes after every known one, like the CASE term of the SQL. With
      // durations 0, 5 and missing, shortest first gives 0, 5, missing. Longest first has no such
      // term: there, missing counts as 0 and ties with a real 0.
      if (a.missing != b.missing) return a.missing ? 1 : -1;
      return three_way(a.number, b.number);
    case Order::Random:
      return 0;
  }
  return 0;
}

// The orders whose SQL says DESC. An order added to the table as descending must be listed here
// too, since the default is ascending.
bool descending(Order order) {
  switch (order) {
    case Order::Newest:
    case Order::FilenameDesc:
    case Order::FilesizeLargest:
    case Order::ResolutionHigh:
    case Order::DurationLongest:
    case Order::FolderDesc:
      return true;
    default:
      return false;
  }
}

std::mt19937_64& thread_rng() {
  // One generator per thread needs no lock. It is seeded on the thread's first use and then
  // carries on, so successive shuffles differ.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

std::string_view order_by_clause(std::string_view sort) {
  return spec_of(sort).sql;
}

// The row counterpart of key_of, with the same fallbacks: absent text becomes empty and absent
// numbers become 0. Names are lowered here once, so the comparisons in a sort or merge need no
// case folding.
SortKey sort_key_of(const ImageListRow& row, std::string_view sort) {
  const Order order = spec_of(sort).order;
  SortKey k;
  k.id = row.id;
  switch (order) {
    case Order::Newest:
    case Order::Oldest:
      k.text = row.file_modified_at.value_or(row.created_at.value_or(std::string()));
      break;
    case Order::FilenameAsc:
    case Order::FilenameDesc:
      k.text = ascii_lower(row.original_filename.value_or(std::string()));
      break;
    case Order::FolderAsc:
    case Order::FolderDesc:
      k.text = ascii_lower(row.import_source.value_or(std::string()));
      break;
    case Order::FilesizeLargest:
    case Order::FilesizeSmallest:
      k.integer = row.file_size.value_or(0);
      break;
    case Order::ResolutionHigh:
    case Order::ResolutionLow:
      k.integer = area(row.width.value_or(0), row.height.value_or(0));
      break;
    case Order::DurationLongest:
    case Order::DurationShortest:
      // The item writes a duration that is not finite as null.
      k.missing = !row.duration || !std::isfinite(*row.duration);
      k.number = k.missing ? 0.0 : *row.duration;
      break;
    case Order::Random:
      break;
  }
  return k;
}

namespace {

// Strict comparator order of two keys: the primary key, then the id.
struct KeyLess {
  Order order;
  bool desc;
  explicit KeyLess(std::string_view sort)
      : order(spec_of(sort).order), desc(descending(spec_of(sort).order)) {}
  // The id is compared in the same sense as the primary key before the direction is applied. With
  // equal names and ids 7 and 9, a descending order puts 9 first. Testing c > 0, not c >= 0, keeps
  // equal keys equivalent, which the standard sort and heap functions require.
  bool operator()(const SortKey& a, const SortKey& b) const {
    int c = compare_primary(a, b, order);
    if (c == 0) c = three_way(a.id, b.id);
    return desc ? c > 0 : c < 0;
  }
};

}  // namespace

bool is_random_order(std::string_view sort) {
  return spec_of(sort).order == Order::Random;
}

bool is_indexed_order(std::string_view sort) {
  const Order order = spec_of(sort).order;
  return order == Order::Newest || order == Order::Oldest;
}

std::vector<std::size_t> shuffled_order(std::size_t count) {
  std::vector<std::size_t> order_of(count);
  for (std::size_t i = 0; i < count; ++i) order_of[i] = i;
  auto& rng = thread_rng();
  // Fisher-Yates from the back: each place swaps with one at or before it. The range includes the
  // place itself, since leaving it out would make some orders impossible. With a count of 0 or 1
  // the loop does not run.
  for (std::size_t i = count; i >= 2; --i) {
    std::uniform_int_distribution<std::size_t> pick(0, i - 1);
    std::swap(order_of[i - 1], order_of[pick(rng)]);
  }
  return order_of;
}

std::vector<std::size_t> sampled_positions(std::size_t count, std::size_t k) {
  // Fisher-Yates over the first k places only, the moved positions of the rest kept aside.
  std::unordered_map<std::size_t, std::size_t> moved;
  // Reads an imagined array in which place i holds i unless a swap has changed it, so only changed
  // places take memory.
  auto at = [&](std::size_t i) {
    const auto it = moved.find(i);
    return it == moved.end() ? i : it->second;
  };
  auto& rng = thread_rng();
  std::vector<std::size_t> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k && i < count; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, count - 1);
    const std::size_t j = pick(rng);
    const std::size_t chosen = at(j);
    // Does the half of the swap that still matters: place j receives what place i held, and place
    // i is not drawn again. With count 5, if i = 0 draws j = 3, the output is 3 and place 3 now
    // holds 0. If i = 1 draws 3 again, it outputs 0, so no position repeats.
    moved[j] = at(i);
    out.push_back(chosen);
  }
  return out;
}

void sort_run(std::vector<SortKey>& run, std::string_view sort) {
  // KeyLess sees all primary keys of the random order as equal and would sort by id, so a random
  // run is left as it came.
  if (is_random_order(sort)) return;
  const KeyLess less(sort);
  // The check costs one pass of comparisons and spares a run already in order the full sort.
  if (!std::is_sorted(run.begin(), run.end(), less)) std::stable_sort(run.begin(), run.end(), less);
}

namespace {

// The merged order of the runs' keys: by the comparator, equal keys by their runs' order.
struct MergedLess {
  // Held by reference, so the vector of runs must outlive this comparator. Both functions of this
  // name do so by keeping it as a local.
  const std::vector<const std::vector<SortKey>*>& runs;
  KeyLess less;
  bool operator()(const RunPosition& a, const RunPosition& b) const {
    const SortKey& ka = (*runs[a.run])[a.index];
    const SortKey& kb = (*runs[b.run])[b.index];
    if (less(ka, kb)) return true;
    if (less(kb, ka)) return false;
    // Ids can repeat across runs, so whole keys can be equal. The run number then decides, which
    // gives the result a stable sort of the joined runs would give.
    return a.run < b.run;
  }
  // How many keys of run `r` come before `at` in the merged order.
  std::size_t before(std::size_t r, const RunPosition& at) const {
    // Within its own run a position is preceded by exactly its index of keys, equal ones included,
    // so no search is needed.
    if (r == at.run) return at.index;
    const std::vector<SortKey>& run = *runs[r];
    const SortKey& key = (*runs[at.run])[at.index];
    // An equal key of an earlier run comes first, of a later run after.
    return static_cast<std::size_t>((r < at.run
                                         ? std::upper_bound(run.begin(), run.end(), key, less)
                                         : std::lower_bound(run.begin(), run.end(), key, less)) -
                                    run.begin());
  }
};

}  // namespace

// Returns one index per run, and below the total these add up to `rank`. Example, ascending, with
// runs 1 3 5 and 2 4 and rank 3: the first pivot is 3, with counts 1 and 1, so its rank is 2 and
// the ranges shrink to 5 and 4. The next pivot is 4, with counts 2 and 1, which add up to 3. The
// page then starts at 5 in the first run, while the second is used up.
std::vector<std::size_t> merged_split(const std::vector<const std::vector<SortKey>*>& runs,
                                      std::string_view sort, std::size_t rank) {
  const MergedLess merged{runs, KeyLess(sort)};
  // The key at `rank` lies at index lo[r] .. hi[r] - 1 of one run r; every round takes the
  // weighted median of the ranges' middles and counts the keys before it in every run, which
  // narrows the ranges by a fair share of what they hold (a selection in a few thousand
  // comparisons, where a merge up to the rank takes one heap step per key).
  std::vector<std::size_t> lo(runs.size(), 0), hi(runs.size()), before(runs.size());
  std::size_t total = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) total += hi[r] = runs[r]->size();
  // At this point hi holds the full run lengths, which is the answer for a rank past the end. It
  // also covers no runs and only empty runs, so the loop below starts with at least one key to
  // look at.
  if (rank >= total) return hi;
  std::vector<std::pair<RunPosition, std::size_t>> middles;  // a range's middle, its weight
  while (true) {
    middles.clear();
    std::size_t weight = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      // An exhausted range has no middle and no weight, but its run is still counted in full when
      // the pivot is ranked.
      if (lo[r] == hi[r]) continue;
      middles.push_back({{r, lo[r] + (hi[r] - lo[r]) / 2}, hi[r] - lo[r]});
      weight += hi[r] - lo[r];
    }
    std::sort(middles.begin(), middles.end(),
              [&](const auto& a, const auto& b) { return merged(a.first, b.first); });
    RunPosition pivot = middles.back().first;
    for (std::size_t k = 0, seen = 0; k < middles.size(); ++k) {
      seen += middles[k].second;
      // Stops at the first middle whose summed weight reaches half of all keys still in question.
      // With weights 3 and 2, the first gives 2 * 3 >= 5 and is taken.
      if (2 * seen >= weight) {
        pivot = middles[k].first;
        break;
      }
    }
    std::size_t pivot_rank = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) pivot_rank += before[r] = merged.before(r, pivot);
    if (pivot_rank == rank) return before;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (pivot_rank < rank) {
        // A pivot that ranks too low cannot be the key sought, so its own run moves one past it.
        // Without the extra 1 a range of one key would never shrink and the loop would not end.
        lo[r] = std::max(lo[r], before[r] + (r == pivot.run ? 1 : 0));
      } else {
        // Here the pivot ranks too high. Its own run's count equals its index, so this bound
        // leaves it out as well.
        hi[r] = std::min(hi[r], before[r]);
      }
    }
  }
}

std::vector<RunPosition> merge_runs(const std::vector<const std::vector<SortKey>*>& runs,
                                    std::string_view sort, const std::vector<std::size_t>& start,
                                    std::size_t count) {
  const MergedLess merged{runs, KeyLess(sort)};
  // A binary heap of the runs' heads; the top is the head that comes first.
  std::vector<RunPosition> heads;
  for (std::size_t r = 0; r < runs.size(); ++r)
    if (start[r] < runs[r]->size()) heads.push_back({r, start[r]});
  // Standard heaps keep the greatest element on top, so the comparison is reversed to bring up the
  // head that comes first.
  auto after = [&](const RunPosition& a, const RunPosition& b) { return merged(b, a); };
  std::make_heap(heads.begin(), heads.end(), after);
  std::vector<RunPosition> out;
  // `count` may be far larger than the number of keys, so the memory reserved in advance is capped
  // at 65536 positions; the vector grows beyond that if needed.
  out.reserve(std::min<std::size_t>(count, 1 << 16));
  while (out.size() < count && !heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), after);
    // pop_heap has moved the first head to the back, where it is advanced in place and pushed
    // again. The copy into `out` must come before the increment. A run with no keys left drops out
    // of the heap.
    RunPosition& top = heads.back();
    out.push_back(top);
    if (++top.index < runs[top.run]->size()) {
      std::push_heap(heads.begin(), heads.end(), after);
    } else {
      heads.pop_back();
    }
  }
  return out;
}

namespace {

// The positions of `keys` in merged order: a stable sort by the comparator of `sort`, or a
// shuffle for "random".
std::vector<std::size_t> merged_order(const std::vector<SortKey>& keys, std::string_view sort) {
  if (is_random_order(sort)) return shuffled_order(keys.size());
  std::vector<std::size_t> order_of(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order_of[i] = i;
  const KeyLess less(sort);
  std::stable_sort(order_of.begin(), order_of.end(),
                   [&](std::size_t x, std::size_t y) { return less(keys[x], keys[y]); });
  return order_of;
}

}  // namespace

void sort_image_items(std::vector<nlohmann::json>& items, std::string_view sort) {
  if (items.size() < 2) return;
  const Order order = spec_of(sort).order;
  std::vector<SortKey> keys;
  keys.reserve(items.size());
  // All keys are read before any item is moved, because a moved-from item no longer has its
  // fields. The order is a permutation, so each item is moved exactly once.
  for (const nlohmann::json& item : items) keys.push_back(key_of(item, order));
  std::vector<nlohmann::json> sorted;
  sorted.reserve(items.size());
  for (std::size_t k : merged_order(keys, sort)) sorted.push_back(std::move(items[k]));
  items = std::move(sorted);
}

}  // namespace varnica::services::listing
