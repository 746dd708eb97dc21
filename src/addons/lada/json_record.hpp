// Strict reading of the LADA JSON records: one document with nothing but white space after
// it, no key twice in an object, each record an object (unknown keys skipped) or an array of
// its values in field order. Pure functions, callable from any thread.
#pragma once
#include "core/result.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnica::addons::lada {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// An error result for a value type that a text also converts to (a text, an optional text).
template <class T>
Result<T, std::string> text_failure(std::string message) {
  return Result<T, std::string>(boost::system::in_place_error, std::move(message));
}

inline Result<std::string, std::string> text_value(std::string text) {
  return Result<std::string, std::string>(boost::system::in_place_value, std::move(text));
}

// Parses `text` as one JSON value; a key given twice in one object fails naming the key,
// except in the maps named in `maps_keeping_last` (the object under such a key keeps the
// last of a repeated key).
Result<Json, std::string> parse_strict_json(std::string_view text,
                                            std::initializer_list<std::string_view>
                                                maps_keeping_last = {"packages",
                                                                     "artifact_sha256"});

// The fields of one record, by name, from an object or from its positional array form.
class RecordReader {
 public:
  // `record` names the record in the length error of the array form.
  static Result<RecordReader, std::string> open(const Json& value, std::string_view record,
                                                std::vector<std::string_view> fields);

  // The value of `field`, or null when absent (or JSON null).
  const Json* find(std::string_view field) const;
  Result<const Json*, std::string> required(std::string_view field) const;

  Result<std::string, std::string> text(std::string_view field) const;
  Result<bool, std::string> boolean(std::string_view field) const;
  Result<std::uint32_t, std::string> u32(std::string_view field) const;
  Result<std::uint64_t, std::string> u64(std::string_view field) const;
  // Absent or null: nothing.
  Result<std::optional<std::string>, std::string> optional_text(std::string_view field) const;
  Result<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view field) const;
  Result<std::vector<std::string>, std::string> texts(std::string_view field) const;

 private:
  std::vector<std::string_view> fields_;
  std::vector<const Json*> values_;
};

// The type checks of RecordReader on one value; `what` names it in the error.
Result<std::string, std::string> json_text(const Json& v, std::string_view what);
Result<std::uint64_t, std::string> json_u64(const Json& v, std::string_view what);

// Pretty text with a two-space indent and no final newline; invalid UTF-8 fails.
Result<std::string, std::string> pretty_json(const OrderedJson& value);
Result<std::string, std::string> pretty_json(const Json& value);

}  // namespace varnica::addons::lada
