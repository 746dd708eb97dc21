/*
 * Checks how request input is turned into typed values, and which status and text a refusal
 * carries. Two helpers build requests, one by parsing a target and one by setting a JSON body with
 * its content type; path parameters are filled in by hand. The readers return a result that holds
 * either the value or a ready error response, so the tests unwrap it with * or look at error().
 */
#include "http/readers.hpp"

#include <gtest/gtest.h>

namespace varnica::http {
namespace {

// set_target returns an error text, empty on success. EXPECT is used because ASSERT cannot stand
// in a function that returns a value.
Request with_query(std::string_view target) {
  Request r;
  EXPECT_EQ(r.set_target(target), "");
  return r;
}

// An empty content_type still sets the header, with an empty value, so it is not the same as a
// request without one.
Request with_json(std::string body, std::string content_type = "application/json") {
  Request r;
  r.method = Method::Post;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TEST(QueryTest, DecodesPairsInOrder) {
  // The empty pair between && is dropped, '+' becomes a space, and d without '=' gets an empty
  // value. The invalid escape %zz stays as text, while %FF decodes to a byte that is not UTF-8 and
  // is replaced by U+FFFD.
  const Request r = with_query("/x?a=1&&b=prim+ary&c=%70rimary&d&e=%zz&f=%FF");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "prim ary"}, {"c", "primary"},
      {"d", ""},  {"e", "%zz"},      {"f", "\xEF\xBF\xBD"}};
  EXPECT_EQ(r.query, expected);
  EXPECT_EQ(r.raw_query, "a=1&&b=prim+ary&c=%70rimary&d&e=%zz&f=%FF");
  EXPECT_EQ(with_query("/x").raw_query, "");
}

TEST(QueryTest, TypedReadersAndTheirRefusals) {
  const Request r = with_query("/x?library_id=a&library_id=b&page=3&bad=x1&on=true&size=1.5");
  const QueryReader q(r);

  // A repeated field is refused when it is read; the other fields of the same query still read
  // normally below.
  auto dup = q.optional_text("library_id");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().status, 400);
  EXPECT_EQ(dup.error().body, "Failed to deserialize query string: duplicate field `library_id`");
  EXPECT_EQ(dup.error().headers.get("content-type"), "text/plain; charset=utf-8");

  // The * opens the result, and the optional inside tells an absent field from a given one.
  EXPECT_EQ(*q.optional_i64("page"), std::optional<std::int64_t>(3));
  EXPECT_EQ(*q.optional_i64("absent"), std::nullopt);
  EXPECT_EQ(*q.optional_bool("on"), std::optional<bool>(true));
  EXPECT_EQ(*q.optional_f64("size"), std::optional<double>(1.5));
  EXPECT_EQ(q.optional_i64("bad").error().body,
            "Failed to deserialize query string: invalid integer for `bad`: `x1`");
  EXPECT_EQ(q.text("absent").error().body,
            "Failed to deserialize query string: missing field `absent`");
  EXPECT_EQ(q.optional_bool("page").error().status, 400);
}

TEST(PathParamTest, IntegerParameterRefusedAsInvalidUrl) {
  Request r;
  r.path_params = {{"directory_id", "12"}, {"name", "abc"}, {"raw", "\xFF"}};
  EXPECT_EQ(*path_i64(r, "directory_id"), 12);
  auto bad = path_i64(r, "name");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_TRUE(bad.error().body.starts_with("Invalid URL: ")) << bad.error().body;
  // A lone 0xFF byte is refused in a path parameter, whereas the query above replaces it.
  EXPECT_EQ(path_text(r, "raw").error().status, 400);
  EXPECT_EQ(*path_text(r, "name"), "abc");
}

TEST(JsonBodyTest, RefusalsCarryTheirStatusAndText) {
  struct Case {
    const char* content_type;
    const char* body;
    int status;
    const char* starts_with;
  };
  const Case cases[] = {
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{\"a\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"a":1,"b":{"c":1,"c":2}})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `c`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto body = json_body(with_json(c.body, c.content_type));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().status, c.status);
    EXPECT_TRUE(body.error().body.starts_with(c.starts_with)) << body.error().body;
  }
  // Case and parameters of the media type do not matter, and a +json suffix is accepted. The key a
  // occurs three times, but in separate objects, so it is no duplicate.
  for (const char* type :
       {"application/json; charset=utf-8", "Application/JSON", "application/merge-patch+json"}) {
    EXPECT_TRUE(json_body(with_json(R"({"a":[{"a":1},{"a":2}]})", type))) << type;
  }
}

TEST(JsonBodyTest, FieldReaders) {
  auto fields = JsonFields::from(with_json(R"({"name":"x","n":5,"flag":true,"none":null,"f":2})"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields->text("name"), "x");
  EXPECT_EQ(*fields->i64("n"), 5);
  EXPECT_EQ(*fields->boolean("flag"), true);
  EXPECT_EQ(*fields->optional_text("none"), std::nullopt);
  EXPECT_EQ(*fields->optional_f64("f"), std::optional<double>(2.0));
  auto missing = fields->text("path");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 422);
  EXPECT_EQ(missing.error().body,
            "Failed to deserialize the JSON body into the target type: missing field `path`");
  auto wrong = fields->i64("name");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, 422);
  // Valid JSON that is not an object gives 422, not the 400 of a syntax error.
  EXPECT_EQ(JsonFields::from(with_json("[1]")).error().status, 422);
}

}  // namespace
}  // namespace varnica::http
