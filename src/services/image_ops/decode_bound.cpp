/*
 * Puts two limits on full-size picture decodes: one on the bytes a single decode may need, one on
 * how many large decodes run at once. check_full_decode reads the header and compares width x
 * height x 4 bytes with the limit, so an oversized picture is refused before its pixels are
 * touched. DecodeSlot counts large decodes in a global guarded by one mutex and blocks its
 * constructor until a place is free.
 */
#include "services/image_ops/decode_bound.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace varnica::services::image_ops {
namespace {

std::mutex g_slots_lock;
std::condition_variable g_slot_freed;
int g_slots_held = 0;

std::uint64_t mebibytes(std::uint64_t bytes) {
  // Rounds up, so a refusal for 536870913 bytes reads 513 MiB against the 512 MiB limit instead of
  // showing two equal numbers.
  return (bytes + (std::uint64_t{1} << 20) - 1) >> 20;
}

}  // namespace

std::uint64_t full_decode_bytes(importer::Dimensions size) {
  // The first factor is widened so the product is computed in 64 bits. 16384x8192 gives 536870912
  // bytes, exactly the limit, which still passes.
  return std::uint64_t{size.width} * size.height * 4;
}

bool exceeds_decode_bound(importer::Dimensions size) {
  return full_decode_bytes(size) > kFullDecodeByteLimit;
}

AppError decode_too_large(importer::Dimensions size) {
  return AppError::unprocessable(fmt::format(
      "Image of {}x{} pixels is too large to decode: it needs {} MiB, over the limit of {} MiB",
      size.width, size.height, mebibytes(full_decode_bytes(size)),
      mebibytes(kFullDecodeByteLimit)));
}

AppResult<importer::ImageHeader> read_picture_header(const std::filesystem::path& path) {
  auto header = importer::read_image_header(path);
  if (!header) return AppError::internal("Failed to open image: not a readable image header");
  return *header;
}

AppResult<importer::ImageHeader> check_full_decode(const std::filesystem::path& path) {
  const auto header = VARNICA_TRY(read_picture_header(path));
  if (exceeds_decode_bound(header.size)) return decode_too_large(header.size);
  return header;
}

bool fitted_decode_streams(const importer::ImageHeader& header, const std::filesystem::path& path) {
  using importer::ImageFormat;
  switch (header.format) {
    case ImageFormat::Jpeg:
    case ImageFormat::Webp:
    case ImageFormat::Tiff:
      return true;
    case ImageFormat::Png: {
      // The interlace method is the last byte of IHDR, the first chunk.
      constexpr std::streamoff kInterlaceAt = 28;
      std::ifstream in(path, std::ios::binary);
      char method = 1;
      in.seekg(kInterlaceAt);
      // A file that cannot be opened or ends before this byte fails the read and counts as not
      // streaming.
      return in.get(method) && method == 0;
    }
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
      return false;
  }
  return false;
}

DecodeSlot::DecodeSlot(std::uint64_t decode_bytes) {
  // 4096x4096 pixels are exactly 64 MiB and already take a place.
  if (decode_bytes < kLargeDecodeBytes) return;
  std::unique_lock lock(g_slots_lock);
  // The count is tested again under the lock after each wake-up, so a spurious wake-up takes no
  // place.
  g_slot_freed.wait(lock, [] { return g_slots_held < kLargeDecodeSlots; });
  ++g_slots_held;
  held_ = true;
}

DecodeSlot::~DecodeSlot() {
  if (!held_) return;
  {
    const std::lock_guard lock(g_slots_lock);
    --g_slots_held;
  }
  g_slot_freed.notify_one();
}

int DecodeSlot::held() {
  const std::lock_guard lock(g_slots_lock);
  return g_slots_held;
}

}  // namespace varnica::services::image_ops
