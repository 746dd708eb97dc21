/*
 * Applies brightness, contrast and gamma to a picture and names a set of values by a hash. The
 * three values are folded into a 256-entry table, and each colour sample is then a table lookup
 * plus a small offset that depends on its position. Large pictures are cut into pixel ranges for
 * several threads, which share the table and write to separate parts of the output.
 */
#include "services/image_ops/adjustments.hpp"

#include "core/siphash.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace varnica::services::image_ops {
namespace {

// Brightness, contrast and gamma before the dither depend on the 8-bit input alone, so they
// are worked out once per value, with the same float steps as a per-sample pass would take.
std::array<float, 256> adjusted_values(const ImageAdjustmentRequest& v) {
  std::array<float, 256> table{};
  // A brightness of 50 gives the factor 1.5, and one below -100 would give a negative factor, so
  // it is raised to 0 (black). With contrast 100 (factor 2) as well, input 100 becomes 150 and
  // then (150 - 127) * 2 + 127 = 173.
  const float brightness = std::max(static_cast<float>(v.brightness) / 100.0f + 1.0f, 0.0f);
  const float contrast = (static_cast<float>(v.contrast) + 100.0f) / 100.0f;
  const float exponent = std::pow(3.0f, static_cast<float>(-v.gamma) / 100.0f);
  for (int i = 0; i < 256; ++i) {
    float x = static_cast<float>(i);
    if (v.brightness != 0) x *= brightness;
    if (v.contrast != 0) x = (x - 127.0f) * contrast + 127.0f;
    // The steps before can leave 0..255, and pow of a negative base with a fractional exponent is
    // NaN, hence the clamp. Without gamma the table keeps such values, and adjust_pixels clamps
    // them after the dither.
    if (v.gamma != 0) x = std::pow(std::clamp(x, 0.0f, 255.0f) / 255.0f, exponent) * 255.0f;
    table[static_cast<std::size_t>(i)] = x;
  }
  return table;
}

// Pixels [first, end) of `in` into `out`; the dither is keyed by the sample's position in
// the RGB sequence, so any split of the pixels gives the same bytes.
void adjust_pixels(const importer::Picture& in, importer::Picture& out,
                   const std::array<float, 256>& table, float strength, std::size_t first,
                   std::size_t end) {
  const std::uint8_t* src = in.pixels.data() + first * static_cast<std::size_t>(in.channels);
  std::uint8_t* dst = out.pixels.data() + first * static_cast<std::size_t>(out.channels);
  for (std::size_t p = first; p < end; ++p, src += in.channels, dst += out.channels) {
    std::uint8_t rgb[3];
    std::uint8_t alpha = 255;
    switch (in.channels) {
      case 1:
        rgb[0] = rgb[1] = rgb[2] = src[0];
        break;
      case 2:
        rgb[0] = rgb[1] = rgb[2] = src[0];
        alpha = src[1];
        break;
      case 3:
        rgb[0] = src[0];
        rgb[1] = src[1];
        rgb[2] = src[2];
        break;
      default:
        rgb[0] = src[0];
        rgb[1] = src[1];
        rgb[2] = src[2];
        alpha = src[3];
        break;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      const float r = static_cast<float>(dither_sample(p * 3 + c));
      // r runs from 0 to 999, so the offset runs from -strength to just under +strength. The cast
      // cuts off the fraction: at strength 0.5 a table value of 200 becomes 199 for r = 0 (199.5)
      // and 200 for r = 750 (200.25).
      const float x = (r / 500.0f + -1.0f) * strength + table[rgb[c]];
      dst[c] = static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
    }
    if (out.channels == 4) dst[3] = alpha;
  }
}

}  // namespace

AppResult<void> validate_adjustments(const ImageAdjustmentRequest& v) {
  if (v.brightness < -200 || v.brightness > 200) {
    return AppError::bad_request("Brightness must be between -200 and +200");
  }
  if (v.contrast < -100 || v.contrast > 100) {
    return AppError::bad_request("Contrast must be between -100 and +100");
  }
  if (v.gamma < -100 || v.gamma > 100) {
    return AppError::bad_request("Gamma must be between -100 and +100");
  }
  return {};
}

std::uint32_t dither_sample(std::uint64_t position) {
  return static_cast<std::uint32_t>(siphash13_u64(position) % 1000);
}

importer::Picture apply_adjustments(const importer::Picture& picture,
                                    const ImageAdjustmentRequest& v) {
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  importer::Picture out{picture.width, picture.height, picture.has_alpha() ? 4 : 3, {}};
  out.pixels.resize(pixels * static_cast<std::size_t>(out.channels));
  const auto table = adjusted_values(v);
  // Grows with gamma in either direction: 0.5 at 0, 0.75 at 50 or -50, 1.0 at the ends of the
  // range.
  const float strength =
      v.gamma != 0 ? (static_cast<float>(std::abs(v.gamma)) / 100.0f) * 0.5f + 0.5f : 0.5f;

  // Big pictures are split over the cores: the per-sample hash dominates the cost.
  constexpr std::size_t kPixelsPerWorker = 1 << 20;
  // 3000001 pixels give 2 workers, if there are as many cores. hardware_concurrency may answer 0,
  // so the upper bound is held at 1 or more.
  const std::size_t workers = std::clamp<std::size_t>(
      pixels / kPixelsPerWorker, 1, std::max(1u, std::thread::hardware_concurrency()));
  // Rounded up so that no pixel is left over: 3000001 pixels for 2 workers make shares of 1500001
  // and 1500000, the last cut short by std::min.
  const std::size_t share = (pixels + workers - 1) / workers;
  {
    std::vector<std::jthread> helpers;
    for (std::size_t w = 1; w < workers; ++w) {
      helpers.emplace_back([&, w] {
        adjust_pixels(picture, out, table, strength, w * share, std::min(pixels, (w + 1) * share));
      });
    }
    adjust_pixels(picture, out, table, strength, 0, std::min(pixels, share));
  }  // every helper has joined
  return out;
}

std::string adjustment_hash(const ImageAdjustmentRequest& v) {
  // The separators keep 1, 23, 0 and 12, 3, 0 apart.
  const std::string text = fmt::format("{}_{}_{}", v.brightness, v.contrast, v.gamma);
  return fmt::format("{:016x}", XXH64(text.data(), text.size(), 0));
}

}  // namespace varnica::services::image_ops
