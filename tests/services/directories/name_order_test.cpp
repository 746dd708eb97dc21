/*
 * Pins the order of directory records by name: numbers compare by value, letters compare without
 * case, and text sorts before numbers. The comparator must stay a strict weak ordering, as
 * std::stable_sort requires, so the pairs are tried both ways round.
 */
#include "services/directories/name_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnica::services::directories {
namespace {

nlohmann::json named(const char* n) {
  return {{"name", n}};
}

TEST(DirectoryNameOrder, NaturalCaseInsensitiveOrder) {
  const std::pair<const char*, const char*> before[] = {
      {"Folder 2", "Folder 10"},
      {"img9", "img10"},
      {"alpha", "Beta"},
      {"Beta", "gamma"},
      {"abc", "1abc"},
      {"Zeta", "2020 photos"},
      {"folder", "folder 1"},
      {"img", "img1"},
      {"a b", "ab"},
      {"a-b", "ab"},
      {"zebra", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [a, b] : before) {
    EXPECT_TRUE(directory_name_order(named(a), named(b))) << a << " < " << b;
    EXPECT_FALSE(directory_name_order(named(b), named(a))) << b << " !< " << a;
  }
  // Equal means that neither name goes before the other. Leading zeros do not count, and case
  // folding reaches beyond ASCII.
  const std::pair<const char*, const char*> equal[] = {
      {"x", "X"}, {"shot01", "shot1"}, {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"}};
  for (const auto& [a, b] : equal) {
    EXPECT_FALSE(directory_name_order(named(a), named(b))) << a << " == " << b;
    EXPECT_FALSE(directory_name_order(named(b), named(a))) << b << " == " << a;
  }
}

TEST(DirectoryNameOrder, HugeNumbersAndMissingNames) {
  // The 25 digits do not fit in 64 bits, so the number part becomes 0 instead of wrapping.
  EXPECT_EQ(name_sort_key("a1234567890123456789012345"),
            (NameKey{std::string("a"), std::uint64_t{0}}));
  std::vector<nlohmann::json> records = {
      named("b"), {{"name", nullptr}}, named("a"), nlohmann::json::object(), named("B")};
  std::stable_sort(records.begin(), records.end(), directory_name_order);
  // A null name and a missing name share the first place and keep their input order.
  EXPECT_TRUE(records[0]["name"].is_null());
  EXPECT_FALSE(records[1].contains("name"));
  EXPECT_EQ(records[2]["name"], "a");
  EXPECT_EQ(records[3]["name"], "b");
  EXPECT_EQ(records[4]["name"], "B");  // equal keys keep their order
}

}  // namespace
}  // namespace varnica::services::directories
