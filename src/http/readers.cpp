/*
 * Turns path parameters, query strings and JSON bodies into typed values, or into a finished
 * Response that tells the client what is wrong. A Read holds one or the other, and a reader built
 * on another hands its refusal straight on. The numeric path readers start from path_text, the
 * other query readers from optional_text, and the required JSON readers from their optional forms
 * through required_field. JsonFields::from leaves content type, syntax and duplicate keys to
 * json_body, then insists on an object. Unreadable URL values and JSON syntax errors give 400,
 * JSON of the wrong shape 422.
 */
#include "http/readers.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <limits>
#include <set>

namespace varnica::http {
namespace {

constexpr std::string_view kInvalidUrl = "Invalid URL: ";
constexpr std::string_view kBadQuery = "Failed to deserialize query string: ";
// A whole message, sent with an empty prefix; the other texts here are prefixes that a reason
// completes.
constexpr std::string_view kNotJsonType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBadJson = "Failed to parse the request body as JSON: ";
constexpr std::string_view kBadShape = "Failed to deserialize the JSON body into the target type: ";

Response refuse(std::uint16_t status, std::string_view prefix, std::string_view reason) {
  return text_response(status, std::string(prefix) + std::string(reason));
}

std::string backticked(std::string_view key) {
  return "`" + std::string(key) + "`";
}

std::optional<std::int64_t> to_i64(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  const char* begin = s.data();
  if (*begin == '+') ++begin;  // a leading "+" is accepted, as integer parsers commonly do
  auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // ec reports a missing digit or a value out of range, p short of the end means text left over as
  // in 12x, and begin at the end means a lone "+".
  if (ec != std::errc() || p != s.data() + s.size() || begin == s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<double> to_f64(std::string_view s) {
  double v = 0;
  if (s.empty()) return std::nullopt;
  // Unlike in to_i64, a leading "+" is refused, because from_chars does not take one. 1.5x fails
  // since p stops before the x.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The mime type without parameters, lower-cased.
std::string essence(std::string_view content_type) {
  // Without parameters find gives npos, and substr then takes the whole text.
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_json_type(std::string_view content_type) {
  const std::string t = essence(content_type);
  constexpr std::string_view kApp = "application/";
  if (t.rfind(kApp, 0) != 0) return false;
  const std::string_view sub = std::string_view(t).substr(kApp.size());
  // application/problem+json passes. The size test asks for something before the suffix, so
  // application/+json does not.
  return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

// Thrown by the parser callback in json_body. It is no nlohmann exception, so it has its own
// handler and ends as a 422, not as the 400 of a syntax error.
struct DuplicateKey {
  std::string key;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the reason.
std::string parser_reason(const char* what) {
  std::string_view w(what);
  if (!w.empty() && w.front() == '[') {
    const std::size_t close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

std::string type_name(const nlohmann::json& v) {
  return v.type_name();
}

// A string under the key limit where an integer is wanted gives "invalid type: string, expected an
// integer for" and then the key in backticks.
Response invalid_type(std::string_view key, const nlohmann::json& v, std::string_view expected) {
  return json_shape_refusal("invalid type: " + type_name(v) + ", expected " +
                            std::string(expected) + " for " + backticked(key));
}

// A required field: present and not null.
template <class T>
Read<T> required_field(Read<std::optional<T>> v, std::string_view key) {
  if (!v) return v.error();
  // The optional readers give nothing both for an absent key and for a null, so either one ends
  // here as a missing field.
  if (!*v) return json_shape_refusal("missing field " + backticked(key));
  return std::move(**v);
}

}  // namespace

Read<std::string> path_text(const Request& request, std::string_view name) {
  const std::string* value = request.path_param(name);
  // The name comes from the calling code, not from the client, so its absence is an internal error
  // rather than a 400.
  if (!value)
    return app_error_response(
        AppError::internal("Route has no path parameter " + backticked(name)));
  if (!is_valid_utf8(*value)) {
    return refuse(400, kInvalidUrl, "Path parameter " + backticked(name) + " is not valid UTF-8");
  }
  return *value;
}

Read<std::int64_t> path_i64(const Request& request, std::string_view name) {
  auto text = path_text(request, name);
  if (!text) return text.error();
  const auto v = to_i64(*text);
  if (!v) {
    return refuse(400, kInvalidUrl,
                  "Cannot parse " + backticked(name) + " with value " + backticked(*text) +
                      " to a 64-bit integer");
  }
  return *v;
}

Read<std::uint64_t> path_u64(const Request& request, std::string_view name) {
  auto text = path_text(request, name);
  if (!text) return text.error();
  std::uint64_t v = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  if (begin != end && *begin == '+') ++begin;
  // from_chars takes no minus sign for an unsigned type, so -1 is refused instead of wrapping
  // round. 18446744073709551616, one past the largest value, fails through ec.
  auto [p, ec] = std::from_chars(begin, end, v);
  if (begin == end || ec != std::errc() || p != end) {
    return refuse(400, kInvalidUrl,
                  "Cannot parse " + backticked(name) + " with value " + backticked(*text) +
                      " to a 64-bit unsigned integer");
  }
  return v;
}

Read<std::optional<std::string>> QueryReader::optional_text(std::string_view key) const {
  std::optional<std::string> found;
  // The scan goes on after a match to catch a repeat: limit=1&limit=2 is refused rather than
  // settled by order.
  for (const auto& [k, v] : request_.query) {
    if (k != key) continue;
    if (found) return refuse(400, kBadQuery, "duplicate field " + backticked(key));
    found = v;
  }
  return found;
}

Read<std::string> QueryReader::text(std::string_view key) const {
  auto v = optional_text(key);
  if (!v) return v.error();
  if (!*v) return refuse(400, kBadQuery, "missing field " + backticked(key));
  return std::move(**v);
}

Read<std::optional<std::int64_t>> QueryReader::optional_i64(std::string_view key) const {
  auto v = optional_text(key);
  if (!v) return v.error();
  if (!*v) return std::optional<std::int64_t>();
  // A key with an empty value is not an absent key: to_i64 gives nothing for it and the request is
  // refused.
  const auto n = to_i64(**v);
  if (!n)
    return refuse(400, kBadQuery,
                  "invalid integer for " + backticked(key) + ": " + backticked(**v));
  return std::optional<std::int64_t>(*n);
}

Read<std::optional<double>> QueryReader::optional_f64(std::string_view key) const {
  auto v = optional_text(key);
  if (!v) return v.error();
  if (!*v) return std::optional<double>();
  const auto n = to_f64(**v);
  if (!n)
    return refuse(400, kBadQuery, "invalid number for " + backticked(key) + ": " + backticked(**v));
  return std::optional<double>(*n);
}

Read<std::optional<bool>> QueryReader::optional_bool(std::string_view key) const {
  auto v = optional_text(key);
  if (!v) return v.error();
  if (!*v) return std::optional<bool>();
  // Just these two spellings count; True, 1 and an empty value are refused.
  if (**v == "true") return std::optional<bool>(true);
  if (**v == "false") return std::optional<bool>(false);
  return refuse(400, kBadQuery,
                "invalid boolean for " + backticked(key) + ": " + backticked(**v) +
                    ", expected true or false");
}

Read<nlohmann::json> json_body(const Request& request) {
  const std::string* type = request.headers.find("content-type");
  if (!type || !is_json_type(*type)) return refuse(415, "", kNotJsonType);
  // One set of keys for each object still open, innermost last, so a repeat counts only within its
  // own object: {"a":{"a":1}} is accepted, {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open_objects;
  const nlohmann::json::parser_callback_t check_keys =
      [&open_objects](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open_objects.emplace_back();
        if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
        if (event == E::key && !open_objects.empty()) {
          std::string key = parsed.get<std::string>();
          // The parser by itself accepts repeated keys, so the throw is what stops it. insert
          // copies the key, which leaves it whole for the move into the exception.
          if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
        }
        // true keeps the parsed value; false would drop it from the result.
        return true;
      };
  try {
    return nlohmann::json::parse(request.body, check_keys);
  } catch (const DuplicateKey& d) {
    return json_shape_refusal("duplicate field " + backticked(d.key));
  } catch (const nlohmann::json::exception& e) {
    return refuse(400, kBadJson, parser_reason(e.what()));
  }
}

Response json_shape_refusal(std::string_view reason) {
  return refuse(422, kBadShape, reason);
}

Read<JsonFields> JsonFields::from(const Request& request, std::string_view expected) {
  auto body = json_body(request);
  if (!body) return body.error();
  // Arrays and bare values are valid JSON but have no fields to look up.
  if (!body->is_object()) {
    return json_shape_refusal("invalid type: " + type_name(*body) + ", expected " +
                              std::string(expected));
  }
  return JsonFields(std::move(*body));
}

Read<nlohmann::json> JsonFields::value(std::string_view key) const {
  const auto it = object_.find(key);
  // Unlike in the typed readers, a null counts as present here and is returned as found.
  if (it == object_.end()) return json_shape_refusal("missing field " + backticked(key));
  return *it;
}

Read<std::optional<std::string>> JsonFields::optional_text(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_type(key, *it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

Read<std::string> JsonFields::text(std::string_view key) const {
  return required_field(optional_text(key), key);
}

Read<std::optional<std::int64_t>> JsonFields::optional_i64(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::optional<std::int64_t>();
  // Tested first because nlohmann counts unsigned numbers as integers too, and converting
  // 9223372036854775808 to a signed 64-bit value would turn it negative.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return json_shape_refusal("invalid value: integer out of range for " + backticked(key));
  }
  // Numbers written with a fraction or exponent are stored as floating point, so 1.0 is refused
  // here. So is an integer too large for 64 bits, which the parser also stores that way.
  if (!it->is_number_integer()) return invalid_type(key, *it, "an integer");
  return std::optional<std::int64_t>(it->get<std::int64_t>());
}

Read<std::int64_t> JsonFields::i64(std::string_view key) const {
  return required_field(optional_i64(key), key);
}

Read<std::optional<bool>> JsonFields::optional_boolean(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::optional<bool>();
  // Nothing is converted: 0, 1 and the string "true" are refused.
  if (!it->is_boolean()) return invalid_type(key, *it, "a boolean");
  return std::optional<bool>(it->get<bool>());
}

Read<bool> JsonFields::boolean(std::string_view key) const {
  return required_field(optional_boolean(key), key);
}

Read<std::optional<double>> JsonFields::optional_f64(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::optional<double>();
  // Integers count as numbers, so 3 is read as 3.0.
  if (!it->is_number()) return invalid_type(key, *it, "a number");
  return std::optional<double>(it->get<double>());
}

}  // namespace varnica::http
