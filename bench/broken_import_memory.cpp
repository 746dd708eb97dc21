// Memory while importing broken media: generates 200 broken files (pictures whose headers
// claim absurd sizes, chunk lengths past the end, cut files, a text chunk that inflates to
// 200 MB, text named as pictures) and 5 valid large pictures, imports them all with
// thumbnails on as many threads as the import completion uses, and prints the peak resident
// memory. Prints figures only.
//
//   broken_import_memory [--keep DIR]
#include "db/library.hpp"
#include "platform/process.hpp"
#include "services/events.hpp"
#include "services/importer/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace fs = std::filesystem;
using namespace varnica;
using namespace std::string_literals;

namespace {

unsigned thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  if (const char* env = std::getenv("VARNICA_TASK_QUEUE_WORKERS"))
    n = std::strtoul(env, nullptr, 10);
  // hardware_concurrency may answer 0, and strtoul answers 0 for text that is no number; the clamp
  // turns both into one thread, and a setting of 12 into 8.
  return std::clamp(n, 1u, 8u);
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string le16(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8)};
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The length counts the data alone, while the CRC covers type and data but not the length.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A zlib stream of n zero bytes: one literal and copies of 258 in one fixed-code block.
std::string zeros_deflated(std::uint64_t n) {
  std::string out = "\x78\x01";
  std::uint64_t bits = 0;
  int count = 0;
  // Deflate fills bytes from the low bit up. Whole bytes go out at once, so at most 7 bits wait in
  // `bits` between calls.
  auto put = [&](std::uint32_t value, int width) {
    bits |= std::uint64_t{value} << count;
    for (count += width; count >= 8; count -= 8, bits >>= 8) out += static_cast<char>(bits);
  };
  // Huffman codes go in from their top bit, unlike the other fields, so the code is reversed
  // before put.
  auto code = [&](std::uint32_t c, int width) {
    std::uint32_t r = 0;
    for (int i = 0; i < width; ++i) r |= ((c >> i) & 1u) << (width - 1 - i);
    put(r, width);
  };
  // The final-block bit, then block type 1, the fixed Huffman codes.
  put(1, 1);
  put(1, 2);
  code(0x30, 8);
  // What is left after the literal goes out only in whole copies of 258, so n must be 1 plus a
  // multiple of 258 for the checksum below to match.
  for (std::uint64_t left = n - 1; left >= 258; left -= 258) {
    // Length symbol 285 (258 bytes, no extra bits), then distance code 0, one byte back: 13 bits
    // for 258 zeros, so about 200 MB fits in some 1.3 MB.
    code(0xC5, 8);
    code(0, 5);
  }
  code(0, 7);
  if (count > 0) put(0, 8 - count);
  // Adler-32 of n zeros: the low sum stays at its initial 1, and the high sum adds that 1 once a
  // byte, giving n mod 65521.
  return out + be32((static_cast<std::uint32_t>(n % 65521) << 16) | 1u);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The 200 broken files: ten kinds, twenty of each, each made unique by its number.
void make_broken(const fs::path& dir, const std::string& png, const std::string& jpg) {
  // Signature 8, then the IHDR chunk: length 4, type 4, data 13, CRC 4. Bytes inserted here come
  // before the picture data.
  constexpr std::size_t kAfterIhdr = 33;
  // Keyword "k", its terminator and compression method 0; the explicit 3 keeps the zero bytes,
  // which a plain C string would lose.
  const std::string bomb =
      chunk("zTXt", std::string("k\0\0", 3) + zeros_deflated(200u * 1024 * 1024 / 258 * 258 + 1));
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::string tag = be32(i);
    const std::string ihdr =
        chunk("IHDR", be32(100000 + i) + be32(100000) + "\x08\x00\x00\x00\x00"s);
    write_all(dir / fmt::format("huge{}.png", i), png.substr(0, 8) + ihdr + chunk("IEND", tag));
    // A frame header claiming 65535x65535 with three components, followed by no tables and no
    // scan.
    write_all(
        dir / fmt::format("huge{}.jpg", i),
        "\xFF\xD8\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"s +
            tag + "\xFF\xD9");
    write_all(dir / fmt::format("huge{}.gif", i),
              "GIF89a" + le16(65535) + le16(65535 - i) + "\x00\x00\x00\x3B"s);
    // RIFF size 22 is "WEBP" 4, chunk header 8 and payload 10. The tag fills the flag and reserved
    // bytes; the six FF bytes are width and height less one, 16777216 each.
    write_all(dir / fmt::format("huge{}.webp", i),
              "RIFF" + std::string("\x16\x00\x00\x00", 4) + "WEBPVP8X" +
                  std::string("\x0A\x00\x00\x00", 4) + tag + "\xFF\xFF\xFF\xFF\xFF\xFF"s);
    // The largest length PNG permits.
    write_all(dir / fmt::format("len7f{}.png", i),
              png.substr(0, kAfterIhdr) + be32(0x7FFFFFFF) + "tEXt" + tag + png.substr(kAfterIhdr));
    // Above PNG's limit, and a 32-bit length + 12 would wrap round to 11.
    write_all(dir / fmt::format("lenff{}.png", i),
              png.substr(0, kAfterIhdr) + be32(0xFFFFFFFF) + "zTXt" + tag + png.substr(kAfterIhdr));
    write_all(dir / fmt::format("cut{}.png", i), png.substr(0, png.size() / 2 + i));
    write_all(dir / fmt::format("cut{}.jpg", i), jpg.substr(0, jpg.size() / 3 + i));
    // The text chunk is whole, with a correct CRC, and stands ahead of the picture data, which is
    // then cut short.
    write_all(dir / fmt::format("bomb{}.png", i),
              png.substr(0, kAfterIhdr) + bomb + png.substr(kAfterIhdr, png.size() / 2) + tag);
    write_all(dir / fmt::format("text{}.png", i), fmt::format("not a picture {}", i));
  }
}

// ru_maxrss is in KiB on Linux and is a high-water mark for the whole process, so it also covers
// building the broken files; child processes are not in RUSAGE_SELF.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--keep") keep = argv[i + 1];
  }
  const fs::path root =
      keep.empty() ? fs::temp_directory_path() / fmt::format("varnica-broken-{}", ::getpid())
                   : keep;
  const fs::path media = root / "media";
  fs::create_directories(media);

  // Five valid pictures, large enough that whole decodes would show in the figure; made by
  // the vips program so their making does not count in this process's peak.
  const std::vector<std::pair<std::string, int>> valid = {
      {"v1.jpg", 6000}, {"v2.jpg", 4000}, {"v3.png", 5000}, {"v4.webp", 4000}, {"v5.png", 3000}};
  for (const auto& [name, side] : valid) {
    const auto made = platform::run_process(
        "vips", {"gaussnoise", (media / name).string(), std::to_string(side),
                 std::to_string(side * 3 / 4), "--mean", "128", "--sigma", "40"});
    if (!made || !made->succeeded()) return fmt::print(stderr, "vips failed for {}\n", name), 1;
  }
  // Needs v5.png and v2.jpg on disk, so it follows the vips loop.
  make_broken(media, read_all(media / "v5.png"), read_all(media / "v2.jpg"));

  fs::create_directories(root / "library");
  auto library = db::open_library(root / "library", "Bench");
  if (!library) return fmt::print(stderr, "library: {}\n", library.error().message), 1;
  auto conn = *(*library)->pool->get();
  (void)conn->execute("INSERT INTO watch_directories (path) VALUES (?1)", media.string());
  const std::int64_t directory_id = conn->last_insert_rowid();

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(media)) files.push_back(e.path());
  // Directory order is unspecified; sorting gives each run the same sequence and puts files of a
  // kind side by side, so the threads start on several bomb files at once.
  std::sort(files.begin(), files.end());
  services::BroadcastChannel events;
  std::atomic<std::size_t> next{0}, imported{0};
  const unsigned threads = thread_count();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The atomic increment hands each index to one thread; a thread stops at its first index
      // past the end.
      for (std::size_t i = next++; i < files.size(); i = next++) {
        auto outcome = services::importer::import_file(events, **library, files[i].string(),
                                                       directory_id, /*fast_import=*/false);
        if (outcome && outcome->status == services::importer::ImportStatus::Imported) ++imported;
      }
    });
  }
  // The joins come before the clock and the counters are read, so both cover the finished work.
  for (auto& th : pool) th.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t thumbnails = 0;
  for (const auto& e : fs::directory_iterator((*library)->thumbnails_dir()))
    thumbnails += e.is_regular_file();
  fmt::print("files: {} ({} broken, {} valid), threads: {}, cores: {}\n", files.size(),
             files.size() - valid.size(), valid.size(), threads,
             std::thread::hardware_concurrency());
  fmt::print("imported: {}, thumbnails: {}, time: {:.2f} s\n", imported.load(), thumbnails,
             seconds);
  fmt::print("peak resident memory: {:.1f} MB\n", peak_rss_kb() / 1024.0);
  // A folder named with --keep stays, with its media and library.
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
