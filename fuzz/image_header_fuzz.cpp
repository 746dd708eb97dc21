// Feeds arbitrary bytes to the header-dimension reader: it must never crash, read out of
// bounds or claim a zero side.
#include "services/importer/image_header.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto header = varnica::services::importer::read_image_header(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (header && (header->size.width == 0 || header->size.height == 0)) std::abort();
  return 0;
}
