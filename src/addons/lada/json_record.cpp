/*
 * Turns JSON text into a value tree and then into typed fields, returning JSON errors as texts
 * instead of throwing them. Parsing comes first and refuses repeated keys, which the finished tree
 * could no longer show. RecordReader then maps field names to pointers into that tree, and its
 * typed getters look a field up and add a type check. The reader borrows both the tree and the
 * characters of the field names, so both must outlive it.
 */
#include "addons/lada/json_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace varnica::addons::lada {
namespace {

// Thrown out of the parser callback, whose return value can only keep or drop an element, not stop
// with a message. It does not derive from Json::exception, so it needs its own handler.
struct DuplicateKey {
  std::string key;
};

std::string kind_of(const Json& v) {
  return v.type_name();
}

template <class J>
Result<std::string, std::string> dump_pretty(const J& value) {
  // With its default error handling, dump throws on invalid UTF-8; here that becomes an error
  // result.
  try {
    return text_value(value.dump(2));
  } catch (const std::exception& e) {
    return text_failure<std::string>(e.what());
  }
}

}  // namespace

Result<Json, std::string> parse_strict_json(
    std::string_view text, std::initializer_list<std::string_view> maps_keeping_last) {
  // There is one entry per object still open, innermost last, so equal keys in different objects
  // do not clash: `{"a":{"x":1},"b":{"x":2}}` passes, while `{"x":1,"x":2}` fails on `x`.
  struct Open {
    std::set<std::string> keys;
    bool keeps_last = false;
  };
  std::vector<Open> open_objects;
  std::string last_key;
  try {
    auto value = Json::parse(
        text.begin(), text.end(),
        [&](int, Json::parse_event_t event, Json& parsed) {
          switch (event) {
            case Json::parse_event_t::object_start: {
              // The key event comes before the start of its value, so `last_key` names the key
              // this object stands under. In `{"packages":{...}}` the inner object may repeat keys
              // and the root may not.
              const bool map = !open_objects.empty() &&
                               std::find(maps_keeping_last.begin(), maps_keeping_last.end(),
                                         last_key) != maps_keeping_last.end();
              open_objects.push_back({{}, map});
              last_key.clear();
              break;
            }
            case Json::parse_event_t::object_end:
              open_objects.pop_back();
              break;
            case Json::parse_event_t::key:
              last_key = parsed.get<std::string>();
              // The insert reports false for a repeated key. When that is tolerated, the library
              // overwrites the earlier value, which is how the last one wins.
              if (!open_objects.back().keys.insert(last_key).second &&
                  !open_objects.back().keeps_last) {
                throw DuplicateKey{last_key};
              }
              break;
            case Json::parse_event_t::array_start:
              // An array now stands between the key and what follows. In
              // `{"packages":[{"a":1,"a":2}]}` the inner object is therefore not a tolerant map,
              // and the second `a` fails.
              last_key.clear();
              break;
            default:
              break;
          }
          // True keeps the element; false would drop it from the tree.
          return true;
        });
    return Result<Json, std::string>(boost::system::in_place_value, std::move(value));
  } catch (const DuplicateKey& d) {
    return text_failure<Json>(fmt::format("duplicate field `{}`", d.key));
  } catch (const Json::exception& e) {
    return text_failure<Json>(e.what());
  }
}

// A field absent from an object stays a null pointer and is reported only when a getter requires
// it, so optional fields may be missing. The array form has no gaps: its length must equal the
// number of fields, and an optional value is left empty with JSON null.
Result<RecordReader, std::string> RecordReader::open(const Json& value, std::string_view record,
                                                     std::vector<std::string_view> fields) {
  RecordReader reader;
  reader.fields_ = std::move(fields);
  reader.values_.assign(reader.fields_.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < reader.fields_.size(); ++i) {
      const auto it = value.find(std::string(reader.fields_[i]));
      if (it != value.end()) reader.values_[i] = &*it;
    }
    return reader;
  }
  if (value.is_array()) {
    if (value.size() < reader.fields_.size()) {
      return fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                         record, reader.fields_.size());
    }
    if (value.size() > reader.fields_.size()) {
      return fmt::format("trailing elements in {} with {} elements", record,
                         reader.fields_.size());
    }
    for (std::size_t i = 0; i < reader.fields_.size(); ++i) reader.values_[i] = &value[i];
    return reader;
  }
  return fmt::format("invalid type: {}, expected {}", kind_of(value), record);
}

const Json* RecordReader::find(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return nullptr;
}

Result<const Json*, std::string> RecordReader::required(std::string_view field) const {
  const Json* v = find(field);
  // A field holding JSON null passes this test, since find returns a pointer to that null value;
  // the type check of the calling getter then refuses it.
  if (!v) return fmt::format("missing field `{}`", field);
  return v;
}

Result<std::string, std::string> json_text(const Json& v, std::string_view what) {
  if (!v.is_string()) {
    return text_failure<std::string>(
        fmt::format("invalid type: {}, expected a string for `{}`", kind_of(v), what));
  }
  return text_value(v.get<std::string>());
}

Result<std::uint64_t, std::string> json_u64(const Json& v, std::string_view what) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so 5 passes
  // and -1 gets the u64 range error below. 5.0 is a float and is reported as a wrong type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return fmt::format("invalid value: integer `{}`, expected u64 for `{}`", v.dump(), what);
  }
  return fmt::format("invalid type: {}, expected an unsigned integer for `{}`", kind_of(v),
                     what);
}

Result<std::string, std::string> RecordReader::text(std::string_view field) const {
  const auto v = required(field);
  if (!v) return text_failure<std::string>(v.error());
  return json_text(**v, field);
}

Result<bool, std::string> RecordReader::boolean(std::string_view field) const {
  const Json* v = VARNICA_TRY(required(field));
  if (!v->is_boolean()) {
    return fmt::format("invalid type: {}, expected a boolean for `{}`", kind_of(*v), field);
  }
  return v->get<bool>();
}

Result<std::uint64_t, std::string> RecordReader::u64(std::string_view field) const {
  const Json* v = VARNICA_TRY(required(field));
  return json_u64(*v, field);
}

Result<std::uint32_t, std::string> RecordReader::u32(std::string_view field) const {
  const std::uint64_t n = VARNICA_TRY(u64(field));
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would become 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return fmt::format("invalid value: integer `{}`, expected u32 for `{}`", n, field);
  }
  return static_cast<std::uint32_t>(n);
}

Result<std::optional<std::string>, std::string> RecordReader::optional_text(
    std::string_view field) const {
  const Json* v = find(field);
  // The pointer is tested before it is used, because find gives a null pointer for an absent
  // field. A present value of the wrong type is still an error, not an empty result.
  if (!v || v->is_null()) return std::optional<std::string>();
  auto text = json_text(*v, field);
  if (!text) return text_failure<std::optional<std::string>>(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::uint64_t>, std::string> RecordReader::optional_u64(
    std::string_view field) const {
  const Json* v = find(field);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(VARNICA_TRY(json_u64(*v, field)));
}

Result<std::vector<std::string>, std::string> RecordReader::texts(std::string_view field) const {
  const Json* v = VARNICA_TRY(required(field));
  if (!v->is_array()) {
    return fmt::format("invalid type: {}, expected a sequence for `{}`", kind_of(*v), field);
  }
  std::vector<std::string> out;
  // One item that is not text fails the whole list, and the error names the field, not the
  // position.
  for (const auto& item : *v) out.push_back(VARNICA_TRY(json_text(item, field)));
  return out;
}

Result<std::string, std::string> pretty_json(const OrderedJson& value) {
  return dump_pretty(value);
}

Result<std::string, std::string> pretty_json(const Json& value) {
  return dump_pretty(value);
}

}  // namespace varnica::addons::lada
