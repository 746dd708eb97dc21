/*
 * Pins the exact output of the brightness, contrast and gamma adjustments, down to single sample
 * values. Requests are first checked against their ranges, then applied to pictures of one to four
 * channels. Each colour sample gets a small dither that depends on its position in the picture,
 * and the sum is truncated, not rounded, so expected values often lie one below the plain
 * arithmetic. Alpha samples pass through unchanged.
 */
#include "services/image_ops/adjustments.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varnica::services::image_ops {
namespace {

using importer::Picture;

// The number of samples sets the number of channels, so three samples make one RGB pixel.
Picture one_pixel(std::vector<std::uint8_t> samples) {
  return Picture{1, 1, static_cast<int>(samples.size()), std::move(samples)};
}

TEST(Adjustments, ValidationBoundsAndOrder) {
  struct Case {
    ImageAdjustmentRequest v;
    const char* message;  // nullptr: accepted
  };
  // Each limit is tried at its last accepted value and one past it. The last row breaks two limits
  // and expects the brightness message, so brightness is checked before gamma.
  const Case cases[] = {
      {{-200, -100, -100}, nullptr},
      {{200, 100, 100}, nullptr},
      {{-201, 0, 0}, "Brightness must be between -200 and +200"},
      {{201, 0, 0}, "Brightness must be between -200 and +200"},
      {{0, -101, 0}, "Contrast must be between -100 and +100"},
      {{0, 101, 0}, "Contrast must be between -100 and +100"},
      {{0, 0, -101}, "Gamma must be between -100 and +100"},
      {{0, 0, 101}, "Gamma must be between -100 and +100"},
      {{500, 0, 500}, "Brightness must be between -200 and +200"},
  };
  for (const auto& c : cases) {
    const auto r = validate_adjustments(c.v);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.v.brightness;
    } else {
      ASSERT_TRUE(r.has_error()) << c.message;
      EXPECT_EQ(r.error().kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(Adjustments, DitherPatternStartsAtKnownSamples) {
  EXPECT_EQ(dither_sample(0), 413u);
  EXPECT_EQ(dither_sample(1), 257u);
  EXPECT_EQ(dither_sample(2), 982u);
}

TEST(Adjustments, OnePixelVectors) {
  struct Case {
    ImageAdjustmentRequest v;
    std::vector<std::uint8_t> want;
  };
  // In the first row 100 * 1.5 = 150, and the dither of -0.087 makes it truncate to 149; 200 * 1.5
  // = 300 is clamped to 255. Contrast -100 pulls all samples to 127, and the dither alone decides
  // between 126 and 127.
  const Case cases[] = {
      {{50, 0, 0}, {149, 224, 255}},  {{0, -100, 0}, {126, 126, 127}},
      {{-200, 0, 0}, {0, 0, 0}},      {{0, 0, 100}, {186, 213, 236}},
      {{0, 0, -100}, {15, 51, 123}},
  };
  for (const auto& c : cases) {
    const Picture out = apply_adjustments(one_pixel({100, 150, 200}), c.v);
    EXPECT_EQ(out.channels, 3);
    EXPECT_EQ(out.pixels, c.want) << c.v.brightness << " " << c.v.contrast << " " << c.v.gamma;
  }
  // No clamp between brightness and contrast: 200 -> 400 -> 263.5 -> 255.
  EXPECT_EQ(apply_adjustments(one_pixel({200, 200, 200}), {100, -50, 0}).pixels[0], 255);
  // All zero still dithers: 100 - 0.087 truncates to 99.
  EXPECT_EQ(apply_adjustments(one_pixel({100, 100, 100}), {}).pixels,
            (std::vector<std::uint8_t>{99, 99, 100}));
}

TEST(Adjustments, LayoutsAlphaAndSize) {
  // RGBA keeps every alpha sample and stays RGBA.
  Picture rgba{2, 1, 4, {10, 20, 30, 7, 40, 50, 60, 200}};
  const Picture a = apply_adjustments(rgba, {30, 10, -20});
  ASSERT_EQ(a.channels, 4);
  ASSERT_EQ(a.pixels.size(), 8u);
  EXPECT_EQ(a.pixels[3], 7);
  EXPECT_EQ(a.pixels[7], 200);
  // Grey with alpha comes back RGBA; grey without alpha as RGB.
  EXPECT_EQ(apply_adjustments(Picture{1, 1, 2, {128, 9}}, {10, 0, 0}).pixels[3], 9);
  const Picture g = apply_adjustments(Picture{3, 2, 1, std::vector<std::uint8_t>(6, 128)}, {0, 0, 0});
  EXPECT_EQ(g.channels, 3);
  EXPECT_EQ(g.width, 3u);
  EXPECT_EQ(g.height, 2u);
  ASSERT_EQ(g.pixels.size(), 18u);
  // Grey 128 plus a negative dither truncates to 127, and plus a positive one stays at 128.
  for (auto s : g.pixels) EXPECT_TRUE(s == 127 || s == 128);
}

// A picture big enough to be split over several workers: every sample still carries the
// dither of its own position (with no adjustment the value is the input plus the dither).
TEST(Adjustments, SplitPictureKeepsEachSamplesDither) {
  // These are 6,300,000 samples. A worker that counted its dither from the start of its own part
  // would give wrong values here, though small pictures would still pass.
  const Picture in{2100, 1000, 3, std::vector<std::uint8_t>(2100 * 1000 * 3, 100)};
  const Picture out = apply_adjustments(in, {});
  ASSERT_EQ(out.pixels.size(), in.pixels.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    // For sample 0 this is (413 / 500 - 1) * 0.5 + 100 = 99.913, stored as 99.
    const float x = (static_cast<float>(dither_sample(i)) / 500.0f - 1.0f) * 0.5f + 100.0f;
    if (out.pixels[i] != static_cast<std::uint8_t>(x)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

// The hashes are fixed text, so a change in how the three values are written before hashing shows
// up here.
TEST(Adjustments, AdjustmentHashText) {
  EXPECT_EQ(adjustment_hash({0, 0, 0}), "9c4fed80cbf2d467");
  EXPECT_EQ(adjustment_hash({10, -5, 0}), "c603a9274152ab6d");
}

}  // namespace
}  // namespace varnica::services::image_ops
