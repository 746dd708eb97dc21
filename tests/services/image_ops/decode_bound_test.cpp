/*
 * Checks the two limits on decoding: one on the size of a single picture, and one on how many
 * large decodes run at the same time. A `DecodeSlot` takes its place when constructed and gives it
 * back when destroyed, so its scope is the time of the decode.
 */
#include "services/image_ops/decode_bound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace varnica::services::image_ops {
namespace {

TEST(DecodeBound, TheBoundCountsAnRgbaCopyOfThePicture) {
  EXPECT_FALSE(exceeds_decode_bound({16384, 8192}));  // exactly 512 MiB
  EXPECT_TRUE(exceeds_decode_bound({16384, 8193}));
  EXPECT_TRUE(exceeds_decode_bound({16000, 12000}));
  EXPECT_FALSE(exceeds_decode_bound({6000, 4000}));
  // 16000 * 12000 * 4 is 768,000,000 bytes or about 732.4 MiB, which the message rounds up.
  const AppError refused = decode_too_large({16000, 12000});
  EXPECT_EQ(refused.status(), 422);
  EXPECT_EQ(refused.message(),
            "Image of 16000x12000 pixels is too large to decode: it needs 733 MiB, over the "
            "limit of 512 MiB");
}

// Two large decodes hold the places; a third waits until one ends, a small one never waits.
TEST(DecodeBound, AtMostTwoLargeDecodesRunAtOnce) {
  constexpr std::uint64_t kLarge = DecodeSlot::kLargeDecodeBytes;
  // The optional lets the test give this place back early with `reset`.
  std::optional<DecodeSlot> first(std::in_place, kLarge);
  const DecodeSlot second(kLarge);
  { const DecodeSlot small(kLarge - 1); }
  std::atomic<bool> third_started = false;
  std::jthread third([&] {
    const DecodeSlot slot(kLarge);
    third_started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_started);
  EXPECT_EQ(DecodeSlot::held(), 2);
  first.reset();
  third.join();
  EXPECT_TRUE(third_started);
  EXPECT_EQ(DecodeSlot::held(), 1);
}

}  // namespace
}  // namespace varnica::services::image_ops
