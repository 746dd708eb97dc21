/*
 * Reads a file's EXIF orientation and rearranges decoded pixels so that the picture stands
 * upright. An unreadable or out-of-range orientation becomes 1, which upright returns unturned, so
 * a bad tag never stops a caller.
 */
#include "services/image_ops/orientation.hpp"

#include "services/importer/vips_runtime.hpp"

#include <vips/vips8>

#include <algorithm>

namespace varnica::services::image_ops {

int exif_orientation(const std::filesystem::path& file) {
  importer::ensure_vips_started();
  using vips::VImage;
  try {
    // Only metadata is asked of this image; no pixels are pulled through it.
    const VImage image = VImage::new_from_file(
        file.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (!image.get_typeof(VIPS_META_ORIENTATION)) return 1;
    const int orientation = image.get_int(VIPS_META_ORIENTATION);
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
  } catch (const vips::VError&) {
    // libvips collects error text in a shared buffer; left there, it would turn up in a later
    // failure's message.
    vips_error_clear();
    return 1;
  }
}

bool swaps_sides(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

importer::Picture upright(importer::Picture picture, int orientation) {
  if (orientation < 2 || orientation > 8) return picture;
  // Orientations 2 to 8: the stored pixel shown at (x, y) is (y, x) when transposed, then
  // mirrored.
  struct Turn {
    bool transpose, mirror_x, mirror_y;
  };
  // Indexed by orientation - 2. Orientation 6 is {true, false, true}: a stored 3x2 picture becomes
  // 2x3, and its top-left pixel comes from stored (0, 1), the bottom-left.
  static constexpr Turn kTurns[] = {{false, true, false}, {false, true, true}, {false, false, true},
                                    {true, false, false}, {true, false, true}, {true, true, true},
                                    {true, true, false}};
  const Turn turn = kTurns[orientation - 2];
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  importer::Picture out{turn.transpose ? picture.height : picture.width,
                        turn.transpose ? picture.width : picture.height,
                        picture.channels,
                        {}};
  out.pixels.resize(picture.pixels.size());
  const auto channels = static_cast<std::size_t>(picture.channels);
  std::uint8_t* dst = out.pixels.data();
  for (std::size_t y = 0; y < out.height; ++y) {
    for (std::size_t x = 0; x < out.width; ++x, dst += channels) {
      std::size_t sx = turn.transpose ? y : x;
      std::size_t sy = turn.transpose ? x : y;
      // Mirroring happens in stored coordinates, so it uses the stored width and height even when
      // the output's sides are swapped.
      if (turn.mirror_x) sx = w - 1 - sx;
      if (turn.mirror_y) sy = h - 1 - sy;
      const std::uint8_t* src = picture.pixels.data() + (sy * w + sx) * channels;
      std::copy(src, src + channels, dst);
    }
  }
  return out;
}

}  // namespace varnica::services::image_ops
