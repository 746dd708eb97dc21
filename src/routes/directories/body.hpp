// Body readers the directory routes need beyond the shared ones: flags that may be left out
// but not sent as null, and lists of directory ids. Pure functions; safe from any thread.
#pragma once
#include "http/readers.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace varnica::routes::directories {

// The boolean at `key`, `fallback` when the key is missing; null or another type is 422.
http::Read<bool> flag_or(const http::JsonFields& body, std::string_view key, bool fallback);

// The required array of signed 64-bit integers at `key` (422 when missing, null or not such
// an array).
http::Read<std::vector<std::int64_t>> directory_id_list(const http::JsonFields& body,
                                                        std::string_view key);

}  // namespace varnica::routes::directories
