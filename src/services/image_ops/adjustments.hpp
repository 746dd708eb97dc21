// Brightness, contrast and gamma: the checked values and the one pixel transform that both
// the preview and the write-back run on the full-size picture, so both give the same pixels.
// Pure functions; safe from any thread.
#pragma once
#include "core/app_error.hpp"
#include "services/importer/picture.hpp"

#include <cstdint>
#include <string>

namespace varnica::services::image_ops {

struct ImageAdjustmentRequest {
  std::int32_t brightness = 0;
  std::int32_t contrast = 0;
  std::int32_t gamma = 0;

  bool is_identity() const { return brightness == 0 && contrast == 0 && gamma == 0; }
};

// BadRequest naming the first value out of range (brightness, contrast, gamma in that order).
AppResult<void> validate_adjustments(const ImageAdjustmentRequest& values);

// The position-only dither offset source: SipHash-1-3 (key 0) of the position, mod 1000.
std::uint32_t dither_sample(std::uint64_t position);

// The adjusted picture, same size: 8-bit RGBA when the source has alpha, else 8-bit RGB.
// Always adds the dither, even for all-zero values.
importer::Picture apply_adjustments(const importer::Picture& picture,
                                    const ImageAdjustmentRequest& values);

// The 16 lower-case hex digits of XXH64 of "{brightness}_{contrast}_{gamma}".
std::string adjustment_hash(const ImageAdjustmentRequest& values);

}  // namespace varnica::services::image_ops
