// The sort orders of the image list: one name gives both the SQL order of every directory's
// rows and the in-memory comparator of the merged list, and the two agree (the name and
// folder orders fold ASCII letters only, as SQLite's LOWER does), so a merged page neither
// skips nor repeats an image. Pure functions, callable from any thread.
#pragma once
#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace varnica::services::listing {

// The ORDER BY text of a sort name; unknown names (and "newest") order newest first.
std::string_view order_by_clause(std::string_view sort);

// Sorts merged list items by a sort name (stable; equal items keep their merged order), or
// shuffles them for "random". Lists of fewer than two items stay as they are.
void sort_image_items(std::vector<nlohmann::json>& items, std::string_view sort);

}  // namespace varnica::services::listing
