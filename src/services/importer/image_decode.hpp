// The one guarded way to decode a still image into pixels. The header's claimed size is read
// first (our own reader) and pictures over the pixel limits are refused before any decoder
// runs; the decoder is the one the content's signature selects, reads sequentially, shrinks
// on load where the wanted size allows, and its rows stream into the resampler, so memory
// follows the output size. Blocking; safe on any number of threads at once.
#pragma once
#include "services/importer/image_header.hpp"
#include "services/importer/picture.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vips {
class VImage;
}

namespace varnica::services::importer {

// Pictures larger than this on either side, or in total, are never decoded.
struct PixelLimits {
  std::uint32_t max_side = 16384;
  std::uint64_t max_pixels = 200'000'000;
};

// The process-wide limits; start-up sets them from the settings file.
PixelLimits pixel_limits();
void set_pixel_limits(PixelLimits limits);

bool within_pixel_limits(Dimensions size, PixelLimits limits);

enum class DecodeFailure {
  Unreadable,  // unknown or damaged header, no decoder, or the decoder failed
  Oversize,    // the header claims more pixels than the limits allow (a Warn is logged)
};

struct DecodeError {
  DecodeFailure kind = DecodeFailure::Unreadable;
  std::string message;
};
// Needed by the result type for a custom error; never relied on.
[[noreturn]] void throw_exception_from_error(const DecodeError& e,
                                             const boost::source_location& loc);

// The shrink (1, 2, 4 or 8) a decoder that can shrink on load is asked for when a picture of
// `size` is to be fitted into fit_into x fit_into: the largest that keeps the needed
// reduction, so area averaging after it gives the same pixels as from the full picture.
int load_shrink(Dimensions size, std::uint32_t fit_into);

// Decodes the image at `path` to 8-bit samples. With `fit_into`, the picture comes fitted
// into fit_into x fit_into (as fitted_size says, from the size the decoder delivered, which
// shrink-on-load may have reduced) by area averaging; without, at its own size.
Result<Picture, DecodeError> decode_image(const std::string& path,
                                          std::optional<std::uint32_t> fit_into,
                                          PixelLimits limits = pixel_limits());

// As decode_image, then turned as the file's EXIF orientation says (libvips' autorotation):
// the picture as viewers show it, which thumbnails are made of. The sides of a picture fitted
// into a square do not depend on the turn, so the small picture is turned, not the source.
Result<Picture, DecodeError> decode_upright_image(const std::string& path,
                                                  std::optional<std::uint32_t> fit_into,
                                                  PixelLimits limits = pixel_limits());

// The header of the image at `path` as the decoder its extension selects reads it, for a
// size shown without decoding: the extension must be one of the importer's image formats,
// our header reader must find that format in the content, and that format's decoder must
// open the file (its header only; no pixels are decoded). Unreadable with the reason
// otherwise; no other decoder is ever tried.
Result<ImageHeader, DecodeError> read_header_by_extension(const std::filesystem::path& path);

// Opens the image at `path` lazily (its header and metadata; no pixels) with the decoder of
// the format our header reader finds in the content, never one chosen by sniffing. Throws
// vips::VError when the content is no image format we read or its decoder refuses it.
vips::VImage open_metadata_by_content(const std::filesystem::path& path);

// How many times this thread has started a pixel decoder: lets a caller check that a refusal
// came before any decoding.
std::uint64_t pixel_decoders_started_on_this_thread();

}  // namespace varnica::services::importer
