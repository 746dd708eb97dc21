// Our own reader of the pixel dimensions an image file's header claims, for the eight image
// formats the importer takes, and of the EXIF orientation the file is to be shown in. It
// reads a few header bytes (JPEG segments, PNG and WebP chunks and GIF blocks are walked,
// never decoded), allocates nothing that depends on the file, and is what every decode
// checks before a decoder is asked for pixels. Pure functions; safe on any thread.
#pragma once
#include "services/importer/file_identity.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace varnica::services::importer {

enum class ImageFormat { Png, Jpeg, Gif, Webp, Bmp, Tiff };

// "PNG", "JPEG", "GIF", "WebP", "BMP", "TIFF".
std::string_view image_format_name(ImageFormat format);

struct ImageHeader {
  ImageFormat format = ImageFormat::Png;
  Dimensions size;  // both sides at least 1, as the pixels are stored
  // The EXIF Orientation (1 to 8) of a JPEG's first Exif segment before its scan, a PNG's
  // first eXIf chunk before its image data (a bare TIFF block, as libpng takes it), a WebP's
  // EXIF chunk or a TIFF's first directory: how the stored pixels are turned to be shown,
  // read where the decoders and browsers read it. 1 (as stored) when there is none or it is
  // out of range.
  std::uint16_t orientation = 1;
  // A PNG chunk claims more bytes than the file holds (a flipped length, a cut file): a
  // decoder would allocate what the length says before finding out.
  bool chunk_past_end = false;
};

// True for the orientations (5 to 8) that turn a picture a quarter: its shown width and
// height are its stored height and width.
bool swaps_sides(int orientation);

// The size as a picture stored at `stored` is shown under `orientation`: its sides swapped as
// swaps_sides says.
Dimensions shown_size(Dimensions stored, int orientation);
// The shown size of the header's stored size and orientation.
Dimensions shown_size(const ImageHeader& header);

// Reads up to `length` bytes at `offset` into `out`; gives the number read (fewer at the end).
using ReadAt = std::function<std::size_t(std::uint64_t offset, void* out, std::size_t length)>;

// The format (found by the content's signature, not the file name), the dimensions the
// header claims and the orientation; nothing for an unknown signature or a damaged,
// truncated or zero-sized header. For GIF the size covers the logical screen and every frame's
// extent.
std::optional<ImageHeader> read_image_header(const ReadAt& read, std::uint64_t file_size);
std::optional<ImageHeader> read_image_header(std::string_view bytes);
std::optional<ImageHeader> read_image_header(const std::filesystem::path& path);

// The format whose decoder a file with this extension (lower case, without the dot) is
// opened with: one of the importer's eight image extensions; nothing for any other.
std::optional<ImageFormat> image_format_for_extension(std::string_view extension);

// The orientation the file's header states; 1 when it states none or cannot be read.
int file_orientation(const std::filesystem::path& path);

}  // namespace varnica::services::importer
