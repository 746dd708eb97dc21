#include "services/image_ops/encode.hpp"

#include "services/importer/vips_runtime.hpp"

#include <vips/vips8>

namespace varnica::services::image_ops {

std::optional<OutputFormat> output_format_for_extension(std::string_view e) {
  if (e == "png") return OutputFormat::Png;
  if (e == "jpg" || e == "jpeg") return OutputFormat::Jpeg;
  if (e == "webp") return OutputFormat::Webp;
  if (e == "bmp") return OutputFormat::Bmp;
  if (e == "tif" || e == "tiff") return OutputFormat::Tiff;
  return std::nullopt;
}

Result<void, std::string> save_picture(const importer::Picture& picture, const std::string& path,
                                       OutputFormat format) {
  importer::ensure_vips_started();
  using vips::VImage;
  try {
    VImage image =
        VImage::new_from_memory(const_cast<std::uint8_t*>(picture.pixels.data()),
                                picture.pixels.size(), static_cast<int>(picture.width),
                                static_cast<int>(picture.height), picture.channels,
                                VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    switch (format) {
      case OutputFormat::Png: image.pngsave(path.c_str()); break;
      case OutputFormat::Jpeg: image.jpegsave(path.c_str(), VImage::option()->set("Q", 75)); break;
      case OutputFormat::Webp:
        image.webpsave(path.c_str(), VImage::option()->set("lossless", true));
        break;
      case OutputFormat::Bmp:
        image.magicksave(path.c_str(), VImage::option()->set("format", "bmp"));
        break;
      case OutputFormat::Tiff: image.tiffsave(path.c_str()); break;
    }
  } catch (const vips::VError& e) {
    vips_error_clear();
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  return {};
}

}  // namespace varnica::services::image_ops
