// The bound on what one full-size decode of a still picture may allocate, checked from the
// file's header before any decoder runs, and the gate that lets at most two large decodes
// hold their pixels at once (the others wait). Blocking; safe from any thread.
#pragma once
#include "core/app_error.hpp"
#include "services/importer/image_header.hpp"

#include <cstdint>
#include <filesystem>

namespace varnica::services::image_ops {

inline constexpr std::uint64_t kFullDecodeByteLimit = std::uint64_t{512} << 20;

// The bytes a full-size decode of a picture of `size` holds: its 8-bit RGBA working copy.
std::uint64_t full_decode_bytes(importer::Dimensions size);

// Whether decoding a picture of `size` at full size would pass kFullDecodeByteLimit.
bool exceeds_decode_bound(importer::Dimensions size);

// The refusal of a picture of `size` that exceeds the bound: Unprocessable (422) naming its
// size and what its decode would need.
AppError decode_too_large(importer::Dimensions size);

// The header of the still picture at `path`; Internal "Failed to open image: ..." when it has
// none that can be read.
AppResult<importer::ImageHeader> read_picture_header(const std::filesystem::path& path);

// read_picture_header, refused with decode_too_large when decoding the picture at full size
// would pass the bound.
AppResult<importer::ImageHeader> check_full_decode(const std::filesystem::path& path);

// Whether a fitted decode of the picture (decode_image with a size to fit into) holds no
// more than the fitted picture and a few rows: its decoder shrinks on load or reads rows in
// order. Not so for BMP, GIF and interlaced PNG, which are decoded whole first.
bool fitted_decode_streams(const importer::ImageHeader& header, const std::filesystem::path& path);

// One of the places for a large decode, held while alive. A decode of fewer bytes than
// kLargeDecodeBytes takes no place; a larger one waits while kLargeDecodeSlots are held.
class DecodeSlot {
 public:
  static constexpr std::uint64_t kLargeDecodeBytes = std::uint64_t{64} << 20;
  static constexpr int kLargeDecodeSlots = 2;

  explicit DecodeSlot(std::uint64_t decode_bytes);
  ~DecodeSlot();
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;

  // The large decodes holding a place now.
  static int held();

 private:
  bool held_ = false;
};

}  // namespace varnica::services::image_ops
