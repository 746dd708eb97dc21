#include "services/importer/image_header.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnica::services::importer {
namespace {

// A directory of more entries than this is damage; TIFF files use a few dozen.
constexpr std::uint64_t kMaxTiffEntries = 4096;

// Sequential and random reads over a ReadAt through one small buffer, so walking JPEG
// segments or GIF sub-blocks costs a read call per 4 KiB, not per byte.
class Cursor {
 public:
  Cursor(const ReadAt& read, std::uint64_t size) : read_(read), size_(size) {}

  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return pos_; }
  void seek(std::uint64_t pos) { pos_ = pos; }
  bool skip(std::uint64_t n) {
    if (n > size_ - std::min(pos_, size_)) return false;
    pos_ += n;
    return true;
  }

  // Copies n bytes at the position and moves past them; false past the end.
  bool take(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (pos_ >= size_) return false;
      if (pos_ < start_ || pos_ >= start_ + filled_) {
        start_ = pos_;
        filled_ = read_(pos_, buffer_.data(), buffer_.size());
        if (filled_ == 0) return false;
      }
      const std::size_t offset = static_cast<std::size_t>(pos_ - start_);
      const std::size_t chunk = std::min(n, filled_ - offset);
      std::memcpy(dst, buffer_.data() + offset, chunk);
      dst += chunk;
      n -= chunk;
      pos_ += chunk;
    }
    return true;
  }

  std::optional<std::uint8_t> byte() {
    std::uint8_t b = 0;
    return take(&b, 1) ? std::optional(b) : std::nullopt;
  }

 private:
  const ReadAt& read_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  std::array<unsigned char, 4096> buffer_{};
};

std::uint32_t be16(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 8) | b[1];
}
std::uint32_t le16(const unsigned char* b) {
  return (std::uint32_t{b[1]} << 8) | b[0];
}
std::uint32_t be32(const unsigned char* b) {
  return (be16(b) << 16) | be16(b + 2);
}
std::uint32_t le32(const unsigned char* b) {
  return (le16(b + 2) << 16) | le16(b);
}
std::uint32_t le24(const unsigned char* b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16);
}

std::optional<ImageHeader> sized(ImageFormat format, std::uint64_t width, std::uint64_t height,
                                 std::uint16_t orientation = 1) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (width == 0 || height == 0 || width > kMax || height > kMax) return std::nullopt;
  return ImageHeader{format,
                     {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)},
                     orientation};
}

// Calls visit(tag, value) for each entry of integer type (SHORT, LONG, and LONG8 in big
// TIFF) of the first directory of the TIFF structure that begins at `base` (its offsets
// count from there); entries past `end` are not read. False when the structure's header or
// directory count cannot be read.
template <class Visit>
bool visit_first_directory(Cursor& in, std::uint64_t base, std::uint64_t end, Visit&& visit) {
  unsigned char h[16];
  in.seek(base);
  if (!in.take(h, 8) || (h[0] != 'I' && h[0] != 'M') || h[1] != h[0]) return false;
  const bool little = h[0] == 'I';
  auto u16 = [&](const unsigned char* b) { return little ? le16(b) : be16(b); };
  auto u32 = [&](const unsigned char* b) { return little ? le32(b) : be32(b); };
  auto u64 = [&](const unsigned char* b) {
    const std::uint64_t lo = u32(little ? b : b + 4), hi = u32(little ? b + 4 : b);
    return (hi << 32) | lo;
  };
  const bool big = u16(h + 2) == 43;
  std::uint64_t directory = u32(h + 4);
  if (big) {
    if (u16(h + 4) != 8 || !in.take(h + 8, 8)) return false;
    directory = u64(h + 8);
  }
  if (directory > end - std::min(end, base)) return false;
  in.seek(base + directory);
  unsigned char count_bytes[8];
  if (!in.take(count_bytes, big ? 8 : 2)) return false;
  const std::uint64_t count = big ? u64(count_bytes) : u16(count_bytes);
  const std::size_t entry_size = big ? 20 : 12;
  for (std::uint64_t i = 0; i < std::min(count, kMaxTiffEntries); ++i) {
    unsigned char e[20];
    if (in.position() + entry_size > end || !in.take(e, entry_size)) break;
    const std::uint32_t tag = u16(e), type = u16(e + 2);
    const unsigned char* value = e + (big ? 12 : 8);
    if (type == 3) {
      visit(tag, std::uint64_t{u16(value)});
    } else if (type == 4) {
      visit(tag, std::uint64_t{u32(value)});
    } else if (type == 16 && big) {
      visit(tag, u64(value));
    }
  }
  return true;
}

constexpr std::uint32_t kOrientationTag = 274;

std::uint16_t orientation_value(std::uint64_t v) {
  return v >= 1 && v <= 8 ? static_cast<std::uint16_t>(v) : 1;
}

// The Orientation of an EXIF block at [begin, end): a TIFF structure, after an
// "Exif\0\0" mark where the container keeps one.
std::uint16_t exif_orientation(Cursor& in, std::uint64_t begin, std::uint64_t end) {
  unsigned char mark[6];
  in.seek(begin);
  const bool marked = in.take(mark, sizeof mark) && std::memcmp(mark, "Exif\0\0", 6) == 0;
  std::uint16_t orientation = 1;
  visit_first_directory(in, marked ? begin + 6 : begin, end,
                        [&](std::uint32_t tag, std::uint64_t v) {
                          if (tag == kOrientationTag) orientation = orientation_value(v);
                        });
  return orientation;
}

// Whether the `length` bytes at `at` begin with a TIFF byte-order mark ("II" or "MM").
bool starts_tiff_block(Cursor& in, std::uint64_t at, std::uint64_t length) {
  unsigned char order[2];
  in.seek(at);
  return length >= 2 && in.take(order, sizeof order) && (order[0] == 'I' || order[0] == 'M') &&
         order[1] == order[0];
}

std::optional<ImageHeader> png(Cursor& in) {
  unsigned char h[24];
  in.seek(0);
  if (!in.take(h, sizeof h) || be32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  const std::uint32_t w = be32(h + 16), ht = be32(h + 20);
  // The format allows at most 2^31 - 1 a side.
  if (w > 0x7FFFFFFFu || ht > 0x7FFFFFFFu) return std::nullopt;
  auto header = sized(ImageFormat::Png, w, ht);
  if (!header) return header;
  // Every chunk's length must fit in what is left of the file; only headers are read, and
  // the orientation of the first eXIf chunk the decoder keeps (libpng's, as browsers do): one
  // ahead of the image data whose TIFF block starts right away. An "Exif\0\0" mark before it
  // (the JPEG habit) is refused by libpng, and chunks after IDAT are not read with the header.
  in.seek(8 + 12 + 13);
  bool exif_seen = false, image_data_seen = false;
  while (in.position() < in.size()) {
    unsigned char c[8];
    if (!in.take(c, sizeof c) || be32(c) > 0x7FFFFFFFu) {
      header->chunk_past_end = true;
      break;
    }
    const std::uint64_t data = in.position(), length = be32(c);
    if (!in.skip(length + 4)) {
      header->chunk_past_end = true;
      break;
    }
    if (std::memcmp(c + 4, "IEND", 4) == 0) break;
    if (std::memcmp(c + 4, "IDAT", 4) == 0) image_data_seen = true;
    if (std::memcmp(c + 4, "eXIf", 4) == 0 && !exif_seen && !image_data_seen) {
      if (starts_tiff_block(in, data, length)) {
        exif_seen = true;
        header->orientation = exif_orientation(in, data, data + length);
      }
      in.seek(data + length + 4);
    }
  }
  return header;
}

bool is_jpeg_frame_marker(std::uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Walks the segments up to the first scan, as the decoder reads its header: the first frame
// header gives the size, and the first Exif segment before the scan, ahead of the frame
// header or after it, the orientation (libjpeg keeps both, and libvips and browsers honour
// it). A file that ends after the frame header keeps the size.
std::optional<ImageHeader> jpeg(Cursor& in) {
  in.seek(2);
  std::optional<ImageHeader> frame;
  std::optional<std::uint16_t> orientation;
  const auto found = [&]() -> std::optional<ImageHeader> {
    if (frame) frame->orientation = orientation.value_or(1);
    return frame;
  };
  while (true) {
    auto b = in.byte();
    // Stray bytes between segments are passed over, as the decoder tolerates them.
    while (b && *b != 0xFF) b = in.byte();
    while (b && *b == 0xFF) b = in.byte();
    if (!b) return found();
    const std::uint8_t marker = *b;
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA) return found();  // nothing without a frame first
    unsigned char len[2];
    if (!in.take(len, 2) || be16(len) < 2) return found();
    if (is_jpeg_frame_marker(marker) && !frame) {
      unsigned char f[5];
      if (be16(len) < 7 || !in.take(f, sizeof f)) return std::nullopt;
      frame = sized(ImageFormat::Jpeg, be16(f + 3), be16(f + 1));
      if (!frame) return frame;
      in.seek(in.position() - sizeof f);
    }
    const std::uint64_t data = in.position(), end = data + be16(len) - 2;
    if (marker == 0xE1 && !orientation && end <= in.size()) {
      unsigned char mark[6];
      if (be16(len) >= 8 && in.take(mark, sizeof mark) &&
          std::memcmp(mark, "Exif\0\0", 6) == 0) {
        orientation = exif_orientation(in, data, end);
      }
      in.seek(data);
    }
    if (!in.skip(be16(len) - 2)) return found();
  }
}

// Skips a run of data sub-blocks up to its terminator; false when the file ends first.
bool skip_sub_blocks(Cursor& in) {
  while (true) {
    const auto n = in.byte();
    if (!n) return false;
    if (*n == 0) return true;
    if (!in.skip(*n)) return false;
  }
}

// The decoder may grow its canvas to hold a frame, so every frame's extent counts. A file
// cut short keeps what was read before the cut.
std::optional<ImageHeader> gif(Cursor& in) {
  unsigned char h[13];
  in.seek(0);
  if (!in.take(h, sizeof h)) return std::nullopt;
  std::uint64_t width = le16(h + 6), height = le16(h + 8);
  if ((h[10] & 0x80) && !in.skip(3u << ((h[10] & 7) + 1))) {
    return sized(ImageFormat::Gif, width, height);
  }
  while (true) {
    const auto kind = in.byte();
    if (!kind || *kind == 0x3B) break;
    if (*kind == 0x21) {
      if (!in.byte() || !skip_sub_blocks(in)) break;
    } else if (*kind == 0x2C) {
      unsigned char d[9];
      if (!in.take(d, sizeof d)) break;
      width = std::max<std::uint64_t>(width, std::uint64_t{le16(d)} + le16(d + 4));
      height = std::max<std::uint64_t>(height, std::uint64_t{le16(d + 2)} + le16(d + 6));
      if ((d[8] & 0x80) && !in.skip(3u << ((d[8] & 7) + 1))) break;
      if (!in.byte() || !skip_sub_blocks(in)) break;  // code size, then the image data
    } else {
      break;
    }
  }
  return sized(ImageFormat::Gif, width, height);
}

// The orientation of an extended WebP's EXIF chunk; the chunks are walked by their headers.
std::uint16_t webp_orientation(Cursor& in) {
  std::uint64_t at = 12;
  unsigned char c[8];
  while (true) {
    in.seek(at);
    if (!in.take(c, sizeof c)) return 1;
    const std::uint64_t length = le32(c + 4);
    if (std::memcmp(c, "EXIF", 4) == 0) return exif_orientation(in, at + 8, at + 8 + length);
    at += 8 + length + (length & 1);
  }
}

std::optional<ImageHeader> webp(Cursor& in) {
  unsigned char h[30];
  in.seek(0);
  if (!in.take(h, sizeof h)) return std::nullopt;
  const unsigned char* data = h + 20;
  if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
    if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return std::nullopt;
    return sized(ImageFormat::Webp, le16(data + 6) & 0x3FFF, le16(data + 8) & 0x3FFF);
  }
  if (std::memcmp(h + 12, "VP8L", 4) == 0) {
    if (data[0] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(data + 1);
    return sized(ImageFormat::Webp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(h + 12, "VP8X", 4) == 0) {
    return sized(ImageFormat::Webp, std::uint64_t{le24(data + 4)} + 1,
                 std::uint64_t{le24(data + 7)} + 1, webp_orientation(in));
  }
  return std::nullopt;
}

std::optional<ImageHeader> bmp(Cursor& in) {
  unsigned char h[26];
  in.seek(0);
  if (!in.take(h, 22)) return std::nullopt;
  const std::uint32_t info_size = le32(h + 14);
  if (info_size == 12) return sized(ImageFormat::Bmp, le16(h + 18), le16(h + 20));
  if (info_size < 16 || !in.take(h + 22, 4)) return std::nullopt;
  const auto w = static_cast<std::int32_t>(le32(h + 18));
  const auto ht = static_cast<std::int32_t>(le32(h + 22));  // negative: rows top-down
  if (w <= 0) return std::nullopt;
  const std::uint64_t rows = ht < 0 ? -static_cast<std::int64_t>(ht) : ht;
  return sized(ImageFormat::Bmp, static_cast<std::uint64_t>(w), rows);
}

// The first directory's ImageWidth (256), ImageLength (257) and Orientation, in classic or
// big TIFF.
std::optional<ImageHeader> tiff(Cursor& in) {
  std::uint64_t width = 0, height = 0;
  std::uint16_t orientation = 1;
  const bool read =
      visit_first_directory(in, 0, in.size(), [&](std::uint32_t tag, std::uint64_t v) {
        if (tag == 256) width = v;
        if (tag == 257) height = v;
        if (tag == kOrientationTag) orientation = orientation_value(v);
      });
  if (!read) return std::nullopt;
  return sized(ImageFormat::Tiff, width, height, orientation);
}

}  // namespace

bool swaps_sides(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

Dimensions shown_size(Dimensions stored, int orientation) {
  if (swaps_sides(orientation)) return {stored.height, stored.width};
  return stored;
}

Dimensions shown_size(const ImageHeader& header) {
  return shown_size(header.size, header.orientation);
}

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::Webp:
      return "WebP";
    case ImageFormat::Bmp:
      return "BMP";
    case ImageFormat::Tiff:
      return "TIFF";
  }
  return "image";
}

std::optional<ImageFormat> image_format_for_extension(std::string_view extension) {
  static constexpr std::pair<std::string_view, ImageFormat> kFormats[] = {
      {"png", ImageFormat::Png},   {"jpg", ImageFormat::Jpeg},  {"jpeg", ImageFormat::Jpeg},
      {"gif", ImageFormat::Gif},   {"webp", ImageFormat::Webp}, {"bmp", ImageFormat::Bmp},
      {"tiff", ImageFormat::Tiff}, {"tif", ImageFormat::Tiff}};
  for (const auto& [name, format] : kFormats) {
    if (name == extension) return format;
  }
  return std::nullopt;
}

std::optional<ImageHeader> read_image_header(const ReadAt& read, std::uint64_t file_size) {
  Cursor in(read, file_size);
  unsigned char s[12] = {};
  if (!in.take(s, 2)) return std::nullopt;
  (void)in.take(s + 2, 10);  // short files fail in the format's own reader
  if (std::memcmp(s, "\x89PNG\r\n\x1a\n", 8) == 0) return png(in);
  if (s[0] == 0xFF && s[1] == 0xD8) return jpeg(in);
  if (std::memcmp(s, "GIF87a", 6) == 0 || std::memcmp(s, "GIF89a", 6) == 0) return gif(in);
  if (std::memcmp(s, "RIFF", 4) == 0 && std::memcmp(s + 8, "WEBP", 4) == 0) return webp(in);
  if (s[0] == 'B' && s[1] == 'M') return bmp(in);
  if ((std::memcmp(s, "II", 2) == 0 && (s[2] == 42 || s[2] == 43) && s[3] == 0) ||
      (std::memcmp(s, "MM", 2) == 0 && s[2] == 0 && (s[3] == 42 || s[3] == 43))) {
    return tiff(in);
  }
  return std::nullopt;
}

std::optional<ImageHeader> read_image_header(std::string_view bytes) {
  const ReadAt read = [bytes](std::uint64_t offset, void* out, std::size_t length) {
    if (offset >= bytes.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(length, bytes.size() - offset);
    std::memcpy(out, bytes.data() + offset, n);
    return n;
  };
  return read_image_header(read, bytes.size());
}

std::optional<ImageHeader> read_image_header(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<ImageHeader> header;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const ReadAt read = [fd](std::uint64_t offset, void* out, std::size_t length) {
      const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
      return got > 0 ? static_cast<std::size_t>(got) : std::size_t{0};
    };
    header = read_image_header(read, static_cast<std::uint64_t>(st.st_size));
  }
  ::close(fd);
  return header;
}

int file_orientation(const std::filesystem::path& path) {
  const auto header = read_image_header(path);
  return header ? header->orientation : 1;
}

}  // namespace varnica::services::importer
