// What a rewritten file takes over from its source where libvips' writers drop it: a TIFF's
// EXIF (camera, dates, GPS) and IPTC, and a JPEG's comment. Written with exiv2 into the new
// file in place. Blocking; safe from any thread.
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace varnica::services::image_ops {

// The source's EXIF tags and IPTC data into the TIFF `written`, which keeps its own
// image-structure tags (sizes, strips, compression, samples) and its XMP and ICC profile. The
// error is exiv2's text.
Result<void, std::string> carry_tiff_metadata(const std::filesystem::path& source,
                                              const std::filesystem::path& written);

// The source JPEG's comment segment into the JPEG `written`; nothing to do without one.
Result<void, std::string> carry_jpeg_comment(const std::filesystem::path& source,
                                             const std::filesystem::path& written);

}  // namespace varnica::services::image_ops
