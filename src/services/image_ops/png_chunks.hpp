// The PNG chunks a rewritten picture takes over unchanged from the file it was decoded from:
// its text (tEXt, iTXt, zTXt; XMP is one of them) and its EXIF (eXIf), byte for byte and in
// their order. Pure functions over bytes and streams; safe from any thread.
#pragma once
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::image_ops {

// Whole chunks (length, type, data and CRC as found), split by where they stood: before the
// image data or after it.
struct PngCarriedChunks {
  std::string before_image;
  std::string after_image;
};

// The carried chunks of the PNG `png` reads, skipping over everything else; nothing when it
// is not a PNG or its chunks run past its end.
std::optional<PngCarriedChunks> carried_png_chunks(std::istream& png);

// `encoded` (a whole PNG) with its own text and EXIF chunks replaced by `chunks`: those from
// before the image data go right before its first IDAT, the others right before IEND.
// Nothing when `encoded` is not a well-formed PNG with image data.
std::optional<std::string> with_carried_png_chunks(std::string_view encoded,
                                                   const PngCarriedChunks& chunks);

}  // namespace varnica::services::image_ops
