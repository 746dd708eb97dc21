/*
 * Takes an image file from path to 8-bit pixels: read the header, check it against the limits,
 * open it lazily in libvips, normalise the samples, then pull rows in strips and either copy or
 * resample them. Each libvips load goes through open_with_loader, and its callers run
 * ensure_vips_started first. The decoding functions and read_header_by_extension turn vips::VError
 * into a DecodeError, while open_metadata_by_content lets it reach the caller. The pixel limits
 * are shared by the whole process; the count of started decoders belongs to each thread.
 */
#include "services/importer/image_decode.hpp"

#include "core/log.hpp"
#include "services/importer/vips_runtime.hpp"

#include <fmt/format.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace varnica::services::importer {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::services::importer";
// Rows asked of the decoder at a time. libvips sizes (and zeroes) the buffers inside the
// loader's pipeline by the request: measured on 1024x1024 PNGs and 4000x3000 JPEGs at 8
// threads, 4 rows spent about a sixth less CPU per file than 16 (and 128 more than 16).
constexpr int kStripRows = 4;

// Decoding calls take the limits as a default argument, evaluated at each call, so a change
// affects later calls and not one already running.
std::atomic<std::uint32_t> g_max_side{PixelLimits{}.max_side};
std::atomic<std::uint64_t> g_max_pixels{PixelLimits{}.max_pixels};
// Per thread, so a caller comparing the count before and after a call sees no decoders started by
// other threads.
thread_local std::uint64_t t_decoders_started = 0;

DecodeError unreadable(std::string message) {
  return {DecodeFailure::Unreadable, std::move(message)};
}

std::string vips_error_text(const char* fallback) {
  // The C functions of libvips report failure by return value and leave the text in this buffer,
  // unlike the C++ wrapper, which throws.
  std::string text = vips_failure_text(vips_error_buffer());
  return text.empty() ? fallback : text;
}

// Opens (lazily: header only) with the decoder of the format the header showed, never one
// chosen by sniffing, so a file with an image's name cannot reach another loader.
vips::VImage open_with_loader(const std::string& path, ImageFormat format, int shrink) {
  using vips::VImage;
  // A truncated file (perhaps still being copied) is a failure, not a part-grey picture.
  auto sequential = [] {
    // Builds a new option set for each load, because the vips8 call frees the one it is given.
    // Sequential access allows rows to be read only top to bottom, which is how stream_rows asks
    // for them.
    return VImage::option()
        ->set("access", VIPS_ACCESS_SEQUENTIAL)
        ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  };
  // Counted before the attempt, so a load that fails and one made just for metadata count too.
  ++t_decoders_started;
  switch (format) {
    case ImageFormat::Png:
      return VImage::pngload(path.c_str(), sequential());
    case ImageFormat::Jpeg:
      return VImage::jpegload(path.c_str(), sequential()->set("shrink", shrink));
    case ImageFormat::Gif:
      return VImage::gifload(path.c_str(), sequential());
    case ImageFormat::Webp:
      // WebP takes a factor instead of a divisor: shrink 4 becomes scale 0.25. Formats other than
      // JPEG and WebP ignore `shrink` and arrive at full size.
      return VImage::webpload(path.c_str(), sequential()->set("scale", 1.0 / shrink));
    case ImageFormat::Tiff:
      return VImage::tiffload(path.c_str(), sequential());
    case ImageFormat::Bmp:
      return VImage::magickload(path.c_str(),
                                VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  }
  throw vips::VError("no decoder for this format");
}

// 8-bit grey or sRGB with at most four bands; still lazy.
vips::VImage eight_bit(vips::VImage image) {
  const VipsInterpretation kind = image.interpretation();
  // One or two bands mean grey, with or without alpha.
  const bool grey = image.bands() <= 2;
  if (image.format() != VIPS_FORMAT_UCHAR ||
      (kind != VIPS_INTERPRETATION_sRGB && kind != VIPS_INTERPRETATION_B_W)) {
    // Must come before the cast: converting 16-bit grey scales its range down to 0 to 255, while a
    // cast alone would clip every value above 255 to white.
    image = image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
  return image;
}

struct RegionDeleter {
  void operator()(VipsRegion* r) const { g_object_unref(r); }
};

// Pulls the rows top to bottom, a strip at a time, and hands each to `take`.
template <class Take>
Result<void, DecodeError> stream_rows(const vips::VImage& image, Take&& take) {
  std::unique_ptr<VipsRegion, RegionDeleter> region(vips_region_new(image.get_image()));
  if (!region) return unreadable(vips_error_text("cannot read pixels"));
  const int width = image.width();
  for (int top = 0; top < image.height(); top += kStripRows) {
    // The last strip is cut to the rows left, so a height of 10 is read as 4, 4 and 2.
    VipsRect strip{0, top, width, std::min(kStripRows, image.height() - top)};
    // The pipeline is lazy, so pixels are first decoded here, and damage past the header shows up
    // here rather than when the file is opened.
    if (vips_region_prepare(region.get(), &strip) != 0) {
      return unreadable(vips_error_text("cannot read pixels"));
    }
    for (int y = top; y < top + strip.height; ++y) {
      // The pointer leads into the region's buffer, which the next strip may overwrite, so `take`
      // must use or copy the row before it returns.
      take(reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y)));
    }
  }
  return {};
}

}  // namespace

int load_shrink(Dimensions size, std::uint32_t fit_into) {
  const Dimensions fit = fitted_size(size.width, size.height, fit_into);
  // The smaller of the two ratios decides, so neither side is shrunk below its target. From
  // 4000x3000 to a fit of 256x192 both are 15.625, giving 8; to 1000x750 both are 4, giving 4.
  const double reduction = std::min(static_cast<double>(size.width) / fit.width,
                                    static_cast<double>(size.height) / fit.height);
  int shrink = 1;
  for (int s : {2, 4, 8}) {
    if (s <= reduction) shrink = s;
  }
  return shrink;
}

void throw_exception_from_error(const DecodeError& e, const boost::source_location&) {
  // Only the message survives in the exception; the failure kind is dropped.
  throw std::runtime_error(e.message);
}

PixelLimits pixel_limits() {
  return {g_max_side.load(), g_max_pixels.load()};
}

void set_pixel_limits(PixelLimits limits) {
  g_max_side.store(limits.max_side);
  g_max_pixels.store(limits.max_pixels);
}

bool within_pixel_limits(Dimensions size, PixelLimits limits) {
  // Both tests are needed: 16384x16384 passes the default side limit but has 268,435,456 pixels,
  // over the default total. Widening before the multiplication keeps large claims from wrapping at
  // 32 bits.
  return size.width <= limits.max_side && size.height <= limits.max_side &&
         std::uint64_t{size.width} * size.height <= limits.max_pixels;
}

std::uint64_t pixel_decoders_started_on_this_thread() {
  return t_decoders_started;
}

namespace {

// decode_image of a file whose header was read already.
Result<Picture, DecodeError> decode_with_header(const std::string& path,
                                                const std::optional<ImageHeader>& header,
                                                std::optional<std::uint32_t> fit_into,
                                                PixelLimits limits) {
  if (!header) return unreadable("not a readable image header");
  const Dimensions claimed = header->size;
  // Comes before the chunk check and any libvips call, so a picture that is both too large and
  // damaged is reported as Oversize.
  if (!within_pixel_limits(claimed, limits)) {
    const std::string why =
        fmt::format("{} of {}x{} pixels is over the limit of {} px a side and {} pixels",
                    image_format_name(header->format), claimed.width, claimed.height,
                    limits.max_side, limits.max_pixels);
    log_warn(kLogTarget, fmt::format("[Decode] Refused path={}: {}", path, why));
    return DecodeError{DecodeFailure::Oversize, why};
  }

  if (header->chunk_past_end) return unreadable("a chunk claims more bytes than the file holds");

  ensure_vips_started();
  try {
    const int shrink = fit_into ? load_shrink(claimed, *fit_into) : 1;
    vips::VImage image = eight_bit(open_with_loader(path, header->format, shrink));
    // These are the sides after shrink-on-load: a 4000x3000 JPEG opened with shrink 8 arrives as
    // 500x375.
    const Dimensions got{static_cast<std::uint32_t>(image.width()),
                         static_cast<std::uint32_t>(image.height())};
    // The decoder's own header must agree with ours before any pixel is asked for.
    if (got.width == 0 || got.height == 0 || !within_pixel_limits(got, limits)) {
      return unreadable(fmt::format("decoder reports {}x{} pixels", got.width, got.height));
    }
    const int channels = image.bands();
    const Dimensions out = fit_into ? fitted_size(got.width, got.height, *fit_into) : got;
    // Nothing is left to reduce, so rows are copied as they are and the resampler is skipped.
    if (out == got) {
      Picture picture{got.width, got.height, channels, {}};
      // Bytes per row, one per sample: 500 pixels of 3 channels make 1500.
      const std::size_t stride = static_cast<std::size_t>(got.width) * channels;
      picture.pixels.reserve(stride * got.height);
      VARNICA_TRY_VOID(stream_rows(image, [&](const std::uint8_t* row) {
        picture.pixels.insert(picture.pixels.end(), row, row + stride);
      }));
      return picture;
    }
    // Built for the delivered size, not the claimed one, since it is fed the rows the decoder
    // hands out.
    RowResampler resampler(got.width, got.height, channels, out.width, out.height);
    VARNICA_TRY_VOID(stream_rows(image, [&](const std::uint8_t* row) { resampler.add_row(row); }));
    return std::move(resampler).finish();
  } catch (const vips::VError& e) {
    return unreadable(vips_failure_text(e.what()));
  }
}

}  // namespace

Result<Picture, DecodeError> decode_image(const std::string& path,
                                          std::optional<std::uint32_t> fit_into,
                                          PixelLimits limits) {
  return decode_with_header(path, read_image_header(std::filesystem::path(path)), fit_into, limits);
}

Result<ImageHeader, DecodeError> read_header_by_extension(const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path);
  const auto format = ext ? image_format_for_extension(*ext) : std::nullopt;
  if (!format) return unreadable("The image format could not be determined");
  const auto header = read_image_header(path);
  // A mismatch is refused before a loader is started, so a GIF named .png never reaches the PNG
  // decoder.
  if (!header || header->format != *format) {
    return unreadable(
        fmt::format("the file's content is not a {} image", image_format_name(*format)));
  }
  ensure_vips_started();
  try {
    (void)open_with_loader(path.string(), *format, 1);
  } catch (const vips::VError& e) {
    return unreadable(vips_failure_text(e.what()));
  }
  // Returns what our own reader found; the libvips image was opened just to learn whether the
  // decoder accepts the file. The pixel limits play no part, as nothing is decoded.
  return *header;
}

// The limits are not checked here, and reading pixels from the returned image would start the
// decoding, so callers should keep to its metadata.
vips::VImage open_metadata_by_content(const std::filesystem::path& path) {
  const auto header = read_image_header(path);
  if (!header) throw vips::VError("The image format could not be determined");
  ensure_vips_started();
  return open_with_loader(path.string(), header->format, 1);
}

Result<Picture, DecodeError> decode_upright_image(const std::string& path,
                                                  std::optional<std::uint32_t> fit_into,
                                                  PixelLimits limits) {
  // Read once and used twice, for decoding and for the orientation.
  const auto header = read_image_header(std::filesystem::path(path));
  auto picture = decode_with_header(path, header, fit_into, limits);
  if (!picture) return picture;
  // `header` is certainly set here, because decode_with_header fails without one and that failure
  // has just been returned.
  return upright(std::move(*picture), header->orientation);
}

}  // namespace varnica::services::importer
