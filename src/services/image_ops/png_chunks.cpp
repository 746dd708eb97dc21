/*
 * Copies text and EXIF chunks from one PNG into another without decoding either. Both functions
 * walk the chunks that follow the 8-byte signature and note when the first IDAT passes, which
 * decides the side of the image data a chunk belongs to. CRCs travel with their chunks and are not
 * checked.
 */
#include "services/image_ops/png_chunks.hpp"

#include <array>
#include <cstdint>

namespace varnica::services::image_ops {
namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
// Length, type and CRC around a chunk's data.
constexpr std::size_t kChunkOverhead = 12;

bool is_carried(std::string_view type) {
  return type == "tEXt" || type == "iTXt" || type == "zTXt" || type == "eXIf";
}

std::uint32_t be32(const char* p) {
  // Read as unsigned bytes: where char is signed, a byte of 0x80 or more would sign-extend and
  // spoil the length.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         u[3];
}

}  // namespace

std::optional<PngCarriedChunks> carried_png_chunks(std::istream& png) {
  std::array<char, 8> signature{};
  if (!png.read(signature.data(), signature.size()) ||
      std::string_view(signature.data(), signature.size()) != kSignature) {
    return std::nullopt;
  }
  PngCarriedChunks out;
  bool image_seen = false;
  for (;;) {
    std::array<char, 8> head{};
    if (!png.read(head.data(), head.size())) return std::nullopt;
    // Held in 64 bits so that adding the CRC and overhead sizes below cannot wrap a 32-bit length.
    const std::uint64_t length = be32(head.data());
    const std::string_view type(head.data() + 4, 4);
    if (type == "IEND") return out;
    if (type == "IDAT") image_seen = true;
    if (!is_carried(type)) {
      // Past the data and the CRC; a length beyond the end shows as a failed read next.
      png.seekg(static_cast<std::streamoff>(length + 4), std::ios::cur);
      if (!png) return std::nullopt;
      continue;
    }
    std::string chunk(head.data(), head.size());
    chunk.resize(kChunkOverhead + length);
    // The 8 head bytes are already in place, so this reads the data and the 4-byte CRC behind
    // them.
    if (!png.read(chunk.data() + head.size(), static_cast<std::streamsize>(length + 4))) {
      return std::nullopt;
    }
    (image_seen ? out.after_image : out.before_image) += chunk;
  }
}

std::optional<std::string> with_carried_png_chunks(std::string_view encoded,
                                                   const PngCarriedChunks& chunks) {
  if (!encoded.starts_with(kSignature)) return std::nullopt;
  std::string out(kSignature);
  out.reserve(encoded.size() + chunks.before_image.size() + chunks.after_image.size());
  bool image_seen = false;
  for (std::size_t at = kSignature.size();;) {
    // `at` never passes the end, so the subtraction cannot wrap. An IEND without data is exactly
    // 12 bytes and still fits here.
    if (encoded.size() - at < kChunkOverhead) return std::nullopt;
    const std::uint64_t length = be32(encoded.data() + at);
    // Compared with what remains, so substr below cannot silently shorten a chunk.
    if (length > encoded.size() - at - kChunkOverhead) return std::nullopt;
    const std::string_view type = encoded.substr(at + 4, 4);
    const std::string_view chunk = encoded.substr(at, kChunkOverhead + length);
    at += chunk.size();
    // Only the first IDAT triggers the insertion; image data split over several IDAT chunks stays
    // contiguous.
    if (type == "IDAT" && !image_seen) {
      image_seen = true;
      out += chunks.before_image;
    }
    if (type == "IEND") {
      if (!image_seen) return std::nullopt;
      out += chunks.after_image;
      out += chunk;
      return out;
    }
    // The encoder's own text and EXIF chunks are dropped here, as the carried ones replace them.
    if (!is_carried(type)) out += chunk;
  }
}

}  // namespace varnica::services::image_ops
