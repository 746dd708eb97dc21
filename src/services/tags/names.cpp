/*
 * Checks categories byte for byte against the fixed list and folds a typed tag name by
 * lower-casing before underscoring, so "Blue Sky" becomes "blue_sky" and "Meta" is no category.
 */
#include "services/tags/names.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace varnica::services::tags {

bool is_tag_category(std::string_view text) {
  return std::find(kTagCategories.begin(), kTagCategories.end(), text) != kTagCategories.end();
}

AppError invalid_category(std::string_view text) {
  return AppError::bad_request("Invalid category: " + std::string(text));
}

std::string normalize_tag_name(std::string_view text) {
  std::string name = unicode_lower(text);
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

}  // namespace varnica::services::tags
