// Typed readers of a request's path parameters, query string and JSON body for route
// handlers. A reader that cannot read its input gives the refusal to send instead (a plain-text
// Response: 400 "Invalid URL: ...", 400 "Failed to deserialize query string: ...", 415, 400 or
// 422 for JSON bodies), so a handler writes `auto id = VARNICA_TRY(http::path_i64(req, "id"));`
// and the refusal becomes its answer. Pure functions; safe on any thread.
#pragma once
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::http {

// A reader's result: the value, or the response that refuses the request.
template <class T>
using Read = boost::system::result<T, Response>;

// --- path parameters: refused with 400 "Invalid URL: " and the reason.
Read<std::string> path_text(const Request& request, std::string_view name);
Read<std::int64_t> path_i64(const Request& request, std::string_view name);
Read<std::uint64_t> path_u64(const Request& request, std::string_view name);

// --- query string: refused with 400 "Failed to deserialize query string: " and the reason.
// Each reader looks at one key (exact, case-sensitive); a key given twice is refused as
// "duplicate field `key`", a missing required key as "missing field `key`". Other keys are
// ignored.
class QueryReader {
 public:
  explicit QueryReader(const Request& request) : request_(request) {}

  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<std::string> text(std::string_view key) const;
  Read<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  Read<std::optional<double>> optional_f64(std::string_view key) const;
  // "true" or "false".
  Read<std::optional<bool>> optional_bool(std::string_view key) const;

 private:
  const Request& request_;
};

// --- JSON body. The request must carry a JSON content type (application/json, or
// application/<x>+json, parameters allowed), else 415; text that is not JSON gives 400
// "Failed to parse the request body as JSON: ..."; an object holding the same key twice gives
// 422 "Failed to deserialize the JSON body into the target type: duplicate field `key`".
Read<nlohmann::json> json_body(const Request& request);

// The fields of a JSON body object, read with 422 refusals ("Failed to deserialize the JSON
// body into the target type: missing field `name`" / "invalid type: ..."). Keys not asked for
// are ignored. A JSON null counts as absent for the optional readers.
class JsonFields {
 public:
  // Refused with 422 when the body is not an object; the refusal names `expected` as the
  // type the route wanted.
  static Read<JsonFields> from(const Request& request, std::string_view expected = "an object");
  explicit JsonFields(nlohmann::json object) : object_(std::move(object)) {}

  Read<std::string> text(std::string_view key) const;
  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<std::int64_t> i64(std::string_view key) const;
  Read<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  Read<bool> boolean(std::string_view key) const;
  Read<std::optional<bool>> optional_boolean(std::string_view key) const;
  Read<std::optional<double>> optional_f64(std::string_view key) const;
  // Any JSON value, unchecked.
  Read<nlohmann::json> value(std::string_view key) const;
  const nlohmann::json& object() const { return object_; }

 private:
  nlohmann::json object_;
};

// The 422 refusal with `reason`, for handlers that check a body's shape further.
Response json_shape_refusal(std::string_view reason);

}  // namespace varnica::http
