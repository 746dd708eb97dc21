/*
 * Reads optional flags and id lists from a JSON body, refusing a wrong type with a message that
 * names the field instead of converting it.
 */
#include "routes/directories/body.hpp"

#include <limits>

namespace varnica::routes::directories {

http::Read<bool> flag_or(const http::JsonFields& body, std::string_view key, bool fallback) {
  const auto& object = body.object();
  const auto it = object.find(key);
  // Only a missing key gives the fallback; null is found here and fails the boolean check.
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) {
    return http::json_shape_refusal("invalid type: " + std::string(it->type_name()) +
                                    ", expected a boolean for `" + std::string(key) + "`");
  }
  return it->get<bool>();
}

http::Read<std::vector<std::int64_t>> directory_id_list(const http::JsonFields& body,
                                                        std::string_view key) {
  const auto value = VARNICA_TRY(body.value(key));
  const std::string field = "`" + std::string(key) + "`";
  if (!value.is_array()) {
    return http::json_shape_refusal("invalid type: " + std::string(value.type_name()) +
                                    ", expected a sequence for " + field);
  }
  std::vector<std::int64_t> ids;
  ids.reserve(value.size());
  for (const auto& item : value) {
    // nlohmann counts unsigned values as integers too, so the upper bound needs its own test:
    // 9223372036854775807 passes, while 9223372036854775808 would turn negative in the conversion
    // below and is refused.
    const bool fits = item.is_number_integer() &&
                      !(item.is_number_unsigned() &&
                        item.get<std::uint64_t>() >
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
      return http::json_shape_refusal("invalid value in " + field +
                                      ": expected a 64-bit signed integer");
    }
    // Order and duplicates are kept, and an empty array gives an empty list.
    ids.push_back(item.get<std::int64_t>());
  }
  return ids;
}

}  // namespace varnica::routes::directories
