// The natural name order of the directory list: "Folder 2" before "Folder 10", letter case
// ignored. Pure functions, callable from any thread.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnica::services::directories {

// A run of a name: lower-cased text, or the value of a run of ASCII digits (0 when it does
// not fit in 64 bits).
using NameRun = std::variant<std::string, std::uint64_t>;
using NameKey = std::vector<NameRun>;

NameKey name_sort_key(std::string_view name);

// True when directory record `a` comes before `b` by their "name" members (a missing or
// non-text name is the empty name). Meant for std::stable_sort.
bool directory_name_order(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace varnica::services::directories
