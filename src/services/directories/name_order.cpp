/*
 * Sorting compares keys built from the lower-cased name, cut into alternating text and digit runs.
 * "Folder 10" becomes "folder " and 10, which sorts after "folder " and 2 because the second runs
 * compare as numbers. The keys are rebuilt for each comparison.
 */
#include "services/directories/name_order.hpp"

#include "core/text.hpp"

namespace varnica::services::directories {
namespace {

std::string name_of(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("name");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

NameKey name_sort_key(std::string_view name) {
  const std::string text = unicode_lower(name);
  NameKey key;
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '9'; };
  while (i < text.size()) {
    std::size_t start = i;
    if (digit(i)) {
      std::uint64_t value = 0;
      bool overflow = false;
      while (i < text.size() && digit(i)) {
        auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before the multiplication, which would wrap. The flag stays set for the rest of
        // the run, so the wrapped value is never used.
        if (value > (UINT64_MAX - d) / 10) overflow = true;
        value = value * 10 + d;
        ++i;
      }
      key.emplace_back(overflow ? std::uint64_t{0} : value);
    } else {
      while (i < text.size() && !digit(i)) ++i;
      key.emplace_back(text.substr(start, i - start));
    }
  }
  return key;
}

// Names that differ only in case or leading zeros, such as "a 02" and "A 2", give equal keys, and
// neither comes first.
bool directory_name_order(const nlohmann::json& a, const nlohmann::json& b) {
  // variant's < puts index 0 (text) before index 1 (number), as the order wants.
  return name_sort_key(name_of(a)) < name_sort_key(name_of(b));
}

}  // namespace varnica::services::directories
