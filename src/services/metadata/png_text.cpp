/*
 * Walks a PNG's chunks in file order and gathers their text entries into a map. The reader checks
 * the path, then the signature, then takes one 8-byte header at a time, handing tEXt and iTXt data
 * to the two parsers and seeking past other chunks. The parsers work on bytes already in memory
 * and turn keyword and text into UTF-8. Once the signature has been read, damage ends the walk
 * without an error, and the entries found so far are returned.
 */
#include "services/metadata/png_text.hpp"

#include "core/utf8.hpp"
#include "services/importer/file_identity.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace varnica::services::metadata {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads exactly `len` bytes; false on a failure or a short read.
bool read_exact(std::FILE* f, void* out, std::size_t len) {
  return std::fread(out, 1, len, f) == len;
}

std::uint32_t big_endian(const unsigned char* b) {
  // Each byte is widened before its shift, since a promoted signed int could not hold 0x80 or more
  // shifted by 24. The bytes 00 00 01 02 give 258.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_text_chunk(std::string_view data) {
  const auto zero = data.find('\0');
  if (zero == std::string_view::npos) return std::nullopt;
  std::string keyword = utf8_lossy(data.substr(0, zero));
  if (keyword.empty()) return std::nullopt;
  return std::pair{std::move(keyword), utf8_lossy(data.substr(zero + 1))};
}

std::optional<std::pair<std::string, std::string>> parse_itxt_chunk(std::string_view data) {
  const auto zero = data.find('\0');
  if (zero == std::string_view::npos) return std::nullopt;
  std::string keyword = utf8_lossy(data.substr(0, zero));
  // The three bytes are the flag, the method and at least the zero that ends an empty language
  // tag.
  if (keyword.empty() || data.size() - zero - 1 < 3) return std::nullopt;
  const char compression_flag = data[zero + 1];
  // With the keyword "prompt", zero is 6, the flag is at 7, the method at 8 and the language
  // starts at 9.
  const std::size_t language_start = zero + 3;  // past the flag and the method
  const auto language_end = data.find('\0', language_start);
  if (language_end == std::string_view::npos) return std::nullopt;
  const auto translated_end = data.find('\0', language_end + 1);
  if (translated_end == std::string_view::npos) return std::nullopt;
  if (compression_flag != 0) return std::nullopt;
  const std::string_view text = data.substr(translated_end + 1);
  // Unlike here, a tEXt entry with empty text is kept.
  if (text.empty()) return std::nullopt;
  return std::pair{std::move(keyword), utf8_lossy(text)};
}

bool is_png_path(const std::string& path) {
  return importer::lowercase_extension(path) == "png";
}

Result<PngTextMap> read_png_text_chunks(const std::string& path) {
  struct stat st {};
  // Runs before the extension check, so a missing file is an error whatever its name; the size
  // also bounds the walk below.
  if (::stat(path.c_str(), &st) != 0) return Error::io("File not found: " + path);
  if (!is_png_path(path)) return PngTextMap{};

  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return Error::io(std::string("Failed to open file: ") + std::strerror(errno));
  std::setvbuf(file.get(), nullptr, _IOFBF, kReadBuffer);
  unsigned char signature[8];
  if (!read_exact(file.get(), signature, sizeof signature)) {
    const char* why =
        std::ferror(file.get()) ? std::strerror(errno) : "failed to fill whole buffer";
    return Error::io(std::string("Failed to read PNG signature: ") + why);
  }
  PngTextMap map;
  if (std::memcmp(signature, kSignature, sizeof kSignature) != 0) return map;

  // What is left of the file bounds every chunk: a length past it can only be damage.
  std::uint64_t left = st.st_size > 8 ? static_cast<std::uint64_t>(st.st_size) - 8 : 0;
  std::string data;
  while (true) {
    unsigned char header[8];
    if (!read_exact(file.get(), header, sizeof header)) break;
    left = left >= 8 ? left - 8 : 0;
    const std::uint32_t length = big_endian(header);
    const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
    if (length > left) break;
    const bool text_type = is_valid_utf8(type);
    if (text_type && type == "IEND") break;
    if (text_type && (type == "tEXt" || type == "iTXt")) {
      // Must come before the resize, which allocates whatever length the header claims.
      if (length > kMaxTextChunkBytes) break;
      data.resize(length);
      if (!read_exact(file.get(), data.data(), length)) break;
      // Reading the CRC moves the file to the next header. If it is cut off, the entry still
      // counts and the next header read ends the loop.
      unsigned char crc[4];
      (void)read_exact(file.get(), crc, sizeof crc);  // never compared
      auto entry = type == "tEXt" ? parse_text_chunk(data) : parse_itxt_chunk(data);
      if (entry) map.insert_or_assign(std::move(entry->first), std::move(entry->second));
    } else if (std::fseek(file.get(), static_cast<long>(length) + 4, SEEK_CUR) != 0) {
      break;
    }
    // With 100 bytes left and a length of 20, 76 remain; a missing CRC gives 0 instead of wrapping
    // around.
    left = left >= std::uint64_t{length} + 4 ? left - length - 4 : 0;
  }
  return map;
}

}  // namespace varnica::services::metadata
