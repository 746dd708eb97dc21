#include "services/image_ops/adjustments.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace varnica::services::image_ops {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// SipHash-1-3 with a zero key over one 8-byte little-endian word.
std::uint64_t siphash13_u64(std::uint64_t word) {
  SipState s{0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
             0x7465646279746573ULL};
  s.v3 ^= word;
  s.round();
  s.v0 ^= word;
  const std::uint64_t tail = std::uint64_t{8} << 56;  // message length, no leftover bytes
  s.v3 ^= tail;
  s.round();
  s.v0 ^= tail;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// 8-bit RGBA working copy: grey goes to all three colour channels, missing alpha is 255.
std::vector<std::uint8_t> to_rgba(const importer::Picture& p) {
  const std::size_t n = std::size_t{p.width} * p.height;
  std::vector<std::uint8_t> out(n * 4);
  const std::uint8_t* src = p.pixels.data();
  for (std::size_t i = 0; i < n; ++i, src += p.channels) {
    std::uint8_t* d = &out[i * 4];
    switch (p.channels) {
      case 1: d[0] = d[1] = d[2] = src[0]; d[3] = 255; break;
      case 2: d[0] = d[1] = d[2] = src[0]; d[3] = src[1]; break;
      case 3: d[0] = src[0]; d[1] = src[1]; d[2] = src[2]; d[3] = 255; break;
      default: d[0] = src[0]; d[1] = src[1]; d[2] = src[2]; d[3] = src[3]; break;
    }
  }
  return out;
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
  std::vector<std::uint8_t> rgba = to_rgba(picture);
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  std::vector<float> values(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p) {
    values[p * 3] = rgba[p * 4];
    values[p * 3 + 1] = rgba[p * 4 + 1];
    values[p * 3 + 2] = rgba[p * 4 + 2];
  }

  if (v.brightness != 0) {
    const float factor = std::max(static_cast<float>(v.brightness) / 100.0f + 1.0f, 0.0f);
    for (float& x : values) x *= factor;
  }
  if (v.contrast != 0) {
    const float factor = (static_cast<float>(v.contrast) + 100.0f) / 100.0f;
    for (float& x : values) x = (x - 127.0f) * factor + 127.0f;
  }
  if (v.gamma != 0) {
    const float exponent = std::pow(3.0f, static_cast<float>(-v.gamma) / 100.0f);
    for (float& x : values) x = std::pow(std::clamp(x, 0.0f, 255.0f) / 255.0f, exponent) * 255.0f;
  }
  const float strength =
      v.gamma != 0 ? (static_cast<float>(std::abs(v.gamma)) / 100.0f) * 0.5f + 0.5f : 0.5f;

  for (std::size_t i = 0; i < values.size(); ++i) {
    const float r = static_cast<float>(dither_sample(i));
    const float x = (r / 500.0f + -1.0f) * strength + values[i];
    rgba[(i / 3) * 4 + i % 3] = static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
  }

  importer::Picture out{picture.width, picture.height, 4, {}};
  if (picture.has_alpha()) {
    out.pixels = std::move(rgba);
    return out;
  }
  out.channels = 3;
  out.pixels.resize(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p) {
    out.pixels[p * 3] = rgba[p * 4];
    out.pixels[p * 3 + 1] = rgba[p * 4 + 1];
    out.pixels[p * 3 + 2] = rgba[p * 4 + 2];
  }
  return out;
}

std::string adjustment_hash(const ImageAdjustmentRequest& v) {
  const std::string text = fmt::format("{}_{}_{}", v.brightness, v.contrast, v.gamma);
  return fmt::format("{:016x}", XXH64(text.data(), text.size(), 0));
}

}  // namespace varnica::services::image_ops
