// Feeds arbitrary bytes, behind a PNG signature, to the PNG text-chunk reader through a file
// (its only input), and the chunk-data parsers directly.
#include "services/metadata/png_text.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

std::string scratch_file() {
  char name[] = "/dev/shm/varnica-fuzz-XXXXXX.png";
  const int fd = ::mkstemps(name, 4);
  if (fd >= 0) ::close(fd);
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace md = varnica::services::metadata;
  static const std::string file = scratch_file();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)md::parse_text_chunk(bytes);
  (void)md::parse_itxt_chunk(bytes);
  if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  (void)md::read_png_text_chunks(file);
  return 0;
}
