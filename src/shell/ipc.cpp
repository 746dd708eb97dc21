/*
 * Turns the JSON arguments of a command into typed values, or into a refusal text that names the
 * key and the command. Each reader asks find for the value under its key, checks the JSON type and
 * then converts or copies it, so what it returns no longer depends on the payload. The integer
 * readers share integer_in_range, which refuses a number that does not fit instead of wrapping it.
 */
#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace varnica::shell {
namespace {

using nlohmann::json;

// A number 5 where text was wanted gives "invalid type: integer `5`, expected a string".
std::string mismatch(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

// Takes an integer that fits T and refuses everything else, fractions and 1.0 included, since
// those are stored as floating point.
template <class T>
Result<T> integer_in_range(const IpcArgs& args, std::string_view key, const json& v,
                           std::string_view expected) {
  // Must come before the signed test: is_number_integer is also true for unsigned values, and
  // reading one above the int64 limit as signed would make it negative. For u32, 4294967295 passes
  // and 4294967296 is refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return Error::other(
        args.invalid(key, fmt::format("invalid value: integer `{}`, expected {}", u, expected)));
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // A negative number stops here for an unsigned T, before the cast to uint64 below could make
    // it huge: -1 for u32 is refused as "integer `-1`".
    if (std::is_signed_v<T> || i >= 0) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          (std::is_signed_v<T> || static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()))
        return static_cast<T>(i);
    }
    return Error::other(
        args.invalid(key, fmt::format("invalid value: integer `{}`, expected {}", i, expected)));
  }
  return Error::other(args.invalid(key, mismatch(v, expected)));
}

}  // namespace

std::string json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
      // dump keeps the quotes and escapes the text, so the value reads as it would in JSON.
      return fmt::format("string {}", value.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string IpcArgs::invalid(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// With nullable, a missing key and a null both come back as a null pointer. Without it a missing
// key fails, but a null is returned as a value, so text then reports "invalid type: null, expected
// a string".
Result<const json*> IpcArgs::find(std::string_view key, bool nullable) const {
  if (payload_.raw_bytes) {
    return Error::other(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key)));
  }
  const json& args = payload_.args;
  // Arguments that are not an object are treated as having no keys, which gives the missing key
  // answer.
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    if (nullable) return nullptr;
    return Error::other(
        invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  if (it->is_null() && nullable) return nullptr;
  // Points into the payload itself, so it is good only while the payload lives unchanged.
  return &*it;
}

Result<std::string> IpcArgs::text(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, false));
  if (!v->is_string()) return Error::other(invalid(key, mismatch(*v, "a string")));
  return v->get<std::string>();
}

Result<std::optional<std::string>> IpcArgs::optional_text(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, true));
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Error::other(invalid(key, mismatch(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> IpcArgs::boolean(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, false));
  if (!v->is_boolean()) return Error::other(invalid(key, mismatch(*v, "a boolean")));
  return v->get<bool>();
}

Result<double> IpcArgs::number(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, false));
  // Integers pass too and are converted; above 2^53 a double cannot hold each of them exactly.
  if (!v->is_number()) return Error::other(invalid(key, mismatch(*v, "f64")));
  return v->get<double>();
}

Result<std::int64_t> IpcArgs::int64(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, false));
  return integer_in_range<std::int64_t>(*this, key, *v, "i64");
}

Result<std::uint64_t> IpcArgs::uint64(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, false));
  return integer_in_range<std::uint64_t>(*this, key, *v, "u64");
}

Result<std::uint32_t> IpcArgs::uint32(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, false));
  return integer_in_range<std::uint32_t>(*this, key, *v, "u32");
}

Result<json> IpcArgs::value(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, false));
  return json_result(*v);
}

Result<json> IpcArgs::record(std::string_view key) const {
  const json* v = VARNICA_TRY(find(key, false));
  if (v->is_null()) return Error::other(invalid(key, mismatch(*v, "a record")));
  return json_result(*v);
}

}  // namespace varnica::shell
