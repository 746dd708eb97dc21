/*
 * Checks how an error gets its HTTP status and its two texts: the bare message, and the full text
 * with the kind in front. Low-level errors turn into the internal kind with a prefix for their
 * source, and the same conversion happens when a failed Result is passed up.
 */
#include "core/app_error.hpp"

#include <gtest/gtest.h>

namespace varnica {
namespace {

TEST(AppError, StatusAndTextOfEveryKind) {
  struct Case {
    AppError error;
    std::uint16_t status;
    const char* text;
  };
  const Case cases[] = {
      {AppError::not_found("m"), 404, "Not found: m"},
      {AppError::bad_request("m"), 400, "Bad request: m"},
      {AppError::unauthorized("m"), 401, "Unauthorized: m"},
      {AppError::forbidden("m"), 403, "Forbidden: m"},
      {AppError::too_many_requests("m"), 429, "Too many requests: m"},
      {AppError::internal("m"), 500, "Internal error: m"},
      {AppError::service_unavailable("m"), 503, "Service unavailable: m"},
      {AppError::unprocessable("m"), 422, "Unprocessable: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(app_error_text(c.error), c.text);
    EXPECT_EQ(c.error.message(), "m");
  }
}

TEST(AppError, LowLevelCausesGetTheirPrefixes) {
  // The conversion is implicit. Two prefixes stack up in text(): the kind's and then the cause's,
  // while message() carries the cause's alone.
  AppError db = Error::database("no such table: x");
  EXPECT_EQ(db.kind(), AppError::Kind::Internal);
  EXPECT_EQ(db.message(), "Database error: no such table: x");
  EXPECT_EQ(db.text(), "Internal error: Database error: no such table: x");

  AppError pool = Error::pool("timed out waiting for connection");
  EXPECT_EQ(pool.message(), "Connection pool error: timed out waiting for connection");

  EXPECT_EQ(AppError::from_hash_io("denied").message(), "Hash error: denied");
}

TEST(AppError, PropagatesThroughTry) {
  auto failing = []() -> Result<int> { return Error::database("locked"); };
  auto handler = [&]() -> AppResult<int> {
    // On failure the macro returns from the lambda, turning the Error into an AppError on the way,
    // so the addition below never runs.
    int v = VARNICA_TRY(failing());
    return v + 1;
  };
  auto r = handler();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Database error: locked");
}

}  // namespace
}  // namespace varnica
