#include "services/rate_limiter.hpp"

#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

namespace varnica::services {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RateLimiter, SlidingWindowRefusesWithoutRecordingAndNamesTheWait) {
  test::ManualClock clock;
  RateLimiter limiter(clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.check_rate_limit("login:a", 5, 900)) << i;
    clock.advance(seconds(1));
  }
  // The oldest time is 5 s old: 895 s left, plus one.
  auto refused = limiter.check_rate_limit("login:a", 5, 900);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 429);
  EXPECT_EQ(refused.error().message(), "Rate limit exceeded. Try again in 896 seconds");
  // Refusals keep arriving but do not extend the block; keys are exact.
  EXPECT_TRUE(limiter.check_rate_limit("login:a ", 5, 900));
  clock.advance(seconds(894));
  EXPECT_FALSE(limiter.check_rate_limit("login:a", 5, 900));
  clock.advance(seconds(1));  // the first time is now 900 s old
  EXPECT_TRUE(limiter.check_rate_limit("login:a", 5, 900));
  EXPECT_FALSE(limiter.check_rate_limit("login:a", 5, 900));
}

TEST(RateLimiter, WaitRoundsUpFromTheOldestTime) {
  test::ManualClock clock;
  RateLimiter limiter(clock);
  ASSERT_TRUE(limiter.check_rate_limit("k", 1, 900));
  EXPECT_EQ(limiter.check_rate_limit("k", 1, 900).error().message(),
            "Rate limit exceeded. Try again in 901 seconds");
  clock.advance(milliseconds(899900));
  EXPECT_EQ(limiter.check_rate_limit("k", 1, 900).error().message(),
            "Rate limit exceeded. Try again in 1 seconds");
}

TEST(RateLimiter, CleanUpJudgesEachKeyByItsOwnWindow) {
  test::ManualClock clock;
  RateLimiter limiter(clock);
  ASSERT_TRUE(limiter.check_rate_limit("login:10.0.0.5", 1, 900));
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(limiter.check_rate_limit("device-pairing:old:" + std::to_string(i), 1, 60));
  clock.advance(seconds(120));
  // 1001 keys after this loop: the clean-up runs on short-window calls.
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(limiter.check_rate_limit("device-pairing:new:" + std::to_string(i), 1, 60));
  // The old pairing keys are a window past and gone; the login record, 120 s into its
  // 900 s window, survives, so the address stays limited.
  EXPECT_EQ(limiter.key_count(), 501u);
  EXPECT_FALSE(limiter.check_rate_limit("login:10.0.0.5", 1, 900));
}

}  // namespace
}  // namespace varnica::services
