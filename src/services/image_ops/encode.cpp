#include "services/image_ops/encode.hpp"

#include "services/image_ops/file_metadata.hpp"
#include "services/image_ops/png_chunks.hpp"
#include "services/importer/image_decode.hpp"
#include "services/importer/vips_runtime.hpp"

#include <vips/vips8>

#include <fstream>

namespace varnica::services::image_ops {
namespace {

using vips::VImage;

// The loaders' names for what a file says about itself. libvips rebuilds the EXIF block from
// the "exif-ifd" fields on saving and drops every tag without one, so those come along too.
bool is_carried_field(std::string_view name) {
  return name.starts_with("exif-") || name == "xmp-data" || name == "iptc-data" ||
         name == "orientation" || name == "resolution-unit" || name == "jpeg-thumbnail-data";
}

// A profile describes the pixels only when it is for RGB data: a CMYK or grey source was
// decoded to RGB, and its profile would misdescribe them.
bool is_rgb_profile(const VImage& source) {
  if (!source.get_typeof(VIPS_META_ICC_NAME)) return false;
  const void* data = nullptr;
  std::size_t length = 0;
  if (vips_image_get_blob(source.get_image(), VIPS_META_ICC_NAME, &data, &length) != 0) {
    vips_error_clear();
    return false;
  }
  // Bytes 16 to 19 of an ICC header name the data colour space.
  return length >= 20 && std::string_view(static_cast<const char*>(data) + 16, 4) == "RGB ";
}

VImage with_source_metadata(VImage image, const VImage& source) {
  image = image.copy(VImage::option()->set("xres", source.xres())->set("yres", source.yres()));
  gchar** names = vips_image_get_fields(source.get_image());
  for (gchar** name = names; *name; ++name) {
    const bool profile = std::string_view(*name) == VIPS_META_ICC_NAME;
    if (!(profile ? is_rgb_profile(source) : is_carried_field(*name))) continue;
    GValue value = G_VALUE_INIT;
    if (vips_image_get(source.get_image(), *name, &value) == 0) {
      vips_image_set(image.get_image(), *name, &value);
      g_value_unset(&value);
    }
  }
  g_strfreev(names);
  return image;
}

// The PNG text and EXIF chunks go over as they are: the encoder writes text chunks of its
// own kind and order, and EXIF twice. A source that is no PNG leaves the encoder's output.
Result<void, std::string> save_png(const VImage& image, const std::string& path,
                                   const std::optional<std::filesystem::path>& source) {
  std::optional<PngCarriedChunks> carried;
  if (source) {
    std::ifstream in(*source, std::ios::binary);
    carried = carried_png_chunks(in);
  }
  if (!carried) {
    image.pngsave(path.c_str());
    return {};
  }
  void* buffer = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(".png", &buffer, &size);
  const std::string encoded(static_cast<const char*>(buffer), size);
  g_free(buffer);
  const auto spliced = with_carried_png_chunks(encoded, *carried);
  if (!spliced) return std::string("the encoder wrote no well-formed PNG");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(spliced->data(), static_cast<std::streamsize>(spliced->size()));
  out.close();
  if (!out) return "cannot write " + path;
  return {};
}

}  // namespace

std::optional<OutputFormat> output_format_for_extension(std::string_view e) {
  if (e == "png") return OutputFormat::Png;
  if (e == "jpg" || e == "jpeg") return OutputFormat::Jpeg;
  if (e == "webp") return OutputFormat::Webp;
  if (e == "bmp") return OutputFormat::Bmp;
  if (e == "tif" || e == "tiff") return OutputFormat::Tiff;
  return std::nullopt;
}

Result<void, std::string> save_picture(const importer::Picture& picture, const std::string& path,
                                       OutputFormat format,
                                       const std::optional<std::filesystem::path>& metadata_from) {
  importer::ensure_vips_started();
  try {
    VImage image = VImage::new_from_memory(const_cast<std::uint8_t*>(picture.pixels.data()),
                                           picture.pixels.size(), static_cast<int>(picture.width),
                                           static_cast<int>(picture.height), picture.channels,
                                           VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (metadata_from) {
      const VImage source = importer::open_metadata_by_content(*metadata_from);
      image = with_source_metadata(image, source);
    }
    switch (format) {
      case OutputFormat::Png:
        return save_png(image, path, metadata_from);
      case OutputFormat::Jpeg:
        image.jpegsave(path.c_str(), VImage::option()->set("Q", 75));
        if (metadata_from) return carry_jpeg_comment(*metadata_from, path);
        break;
      case OutputFormat::Webp:
        image.webpsave(path.c_str(), VImage::option()->set("lossless", true));
        break;
      case OutputFormat::Bmp:
        image.magicksave(path.c_str(), VImage::option()->set("format", "bmp"));
        break;
      case OutputFormat::Tiff:
        image.tiffsave(path.c_str());
        if (metadata_from) return carry_tiff_metadata(*metadata_from, path);
        break;
    }
  } catch (const vips::VError& e) {
    return importer::vips_failure_text(e.what());
  }
  return {};
}

}  // namespace varnica::services::image_ops
