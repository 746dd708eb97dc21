// Writing an adjusted picture to a file in a chosen still-image format. Blocking; safe on
// any number of threads at once.
#pragma once
#include "core/result.hpp"
#include "services/importer/picture.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::image_ops {

enum class OutputFormat { Png, Jpeg, Webp, Bmp, Tiff };

// The format a lower-cased extension is written back in; nothing for any other (GIF included).
std::optional<OutputFormat> output_format_for_extension(std::string_view extension);

// Encodes an 8-bit RGB or RGBA picture into `path` (created or truncated): PNG and BMP and
// TIFF with default settings, JPEG at quality 75, WebP lossless. The error is the codec's text.
// With `metadata_from`, the file the picture was decoded from (pixels as stored), what that
// file says about itself goes into the new one unchanged as far as the format holds it: EXIF
// with its orientation tag, XMP, IPTC, an RGB ICC profile, the resolution, a PNG's text and
// EXIF chunks in their order, and a JPEG's comment.
Result<void, std::string> save_picture(
    const importer::Picture& picture, const std::string& path, OutputFormat format,
    const std::optional<std::filesystem::path>& metadata_from = std::nullopt);

}  // namespace varnica::services::image_ops
