// Files that lie about their size or are damaged, made here byte by byte: each is listed, none
// gets a thumbnail it should not, oversized ones are refused before any decoder starts, and
// a failed thumbnail is not tried again until its file changes.
#include "services/importer/image_decode.hpp"
#include "services/importer/import.hpp"
#include "services/importer/thumbnails.hpp"
#include "services/importer/vips_runtime.hpp"
#include "services/metadata/png_text.hpp"
#include "services/task_queue/import_completion.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <sys/stat.h>
#include <optional>

namespace varnica::services::importer {
namespace {

namespace fs = std::filesystem;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string le16(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string le24(std::uint32_t v) {
  return le16(v) + static_cast<char>(v >> 16);
}
std::string le32(std::uint32_t v) {
  return le16(v) + le16(v >> 16);
}

// A PNG whose header claims w x h grey pixels, with a token of image data.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + test::png_chunk("IHDR", ihdr) +
         test::png_chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
         test::png_chunk("IEND", "");
}

std::string jpeg_claiming(std::uint32_t w, std::uint32_t h) {
  return std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8) +  // an APP0 segment first
         std::string("\xFF\xC0\x00\x11\x08", 5) + static_cast<char>(h >> 8) + static_cast<char>(h) +
         static_cast<char>(w >> 8) + static_cast<char>(w) +
         std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xD9", 12);
}

// A GIF of a small screen whose one frame lies at (left, top).
std::string gif_with_frame(std::uint32_t screen, std::uint32_t left, std::uint32_t top,
                           std::uint32_t w, std::uint32_t h) {
  return "GIF89a" + le16(screen) + le16(screen) + std::string("\x00\x00\x00", 3) + "\x2C" +
         le16(left) + le16(top) + le16(w) + le16(h) + std::string("\x00\x02\x02\x44\x01\x00", 6) +
         "\x3B";
}

std::string webp(std::string_view fourcc, const std::string& data) {
  const std::string chunk =
      std::string(fourcc) + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(chunk.size() + 4)) + "WEBP" + chunk;
}

std::string bmp_claiming(std::int32_t w, std::int32_t h) {
  return "BM" + le32(70) + le32(0) + le32(54) + le32(40) + le32(static_cast<std::uint32_t>(w)) +
         le32(static_cast<std::uint32_t>(h)) + le16(1) + le16(24) + std::string(24, '\0');
}

std::string tiff_claiming(std::uint32_t w, std::uint32_t h) {
  auto entry = [](std::uint32_t tag, std::uint32_t value) {
    return le16(tag) + le16(4) + le32(1) + le32(value);
  };
  return std::string("II*\0", 4) + le32(8) + le16(2) + entry(256, w) + entry(257, h) + le32(0);
}

// A zlib stream of `n` zero bytes (n - 1 a multiple of 258): one literal, then copies of 258.
std::string zeros_deflated(std::uint64_t n) {
  std::string out = "\x78\x01";
  std::uint64_t bits = 0;
  int count = 0;
  auto put = [&](std::uint32_t value, int width) {
    bits |= std::uint64_t{value} << count;
    count += width;
    while (count >= 8) {
      out += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  auto code = [&](std::uint32_t c, int width) {  // Huffman codes go most significant bit first
    std::uint32_t reversed = 0;
    for (int i = 0; i < width; ++i) reversed |= ((c >> i) & 1u) << (width - 1 - i);
    put(reversed, width);
  };
  put(1, 1);      // final block
  put(1, 2);      // fixed codes
  code(0x30, 8);  // literal 0
  for (std::uint64_t left = n - 1; left >= 258; left -= 258) {
    code(0xC5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  code(0, 7);  // end of block
  if (count > 0) put(0, 8 - count);
  const std::uint32_t adler = (static_cast<std::uint32_t>(n % 65521) << 16) | 1u;
  return out + be32(adler);
}

struct HostileCase {
  const char* name;
  std::string bytes;
  std::optional<Dimensions> header;      // what the header reader (and the listing) gives
  std::optional<DecodeFailure> failure;  // nothing: it decodes and gets a thumbnail
};

std::vector<HostileCase> hostile_cases(const fs::path& scratch) {
  test::write_solid_image(scratch / "ok.png", 64, 48, {10, 200, 30});
  test::write_solid_image(scratch / "ok.jpg", 64, 48, {10, 200, 30});
  test::write_solid_image(scratch / "ok.gif", 64, 48, {10, 200, 30});
  test::write_solid_image(scratch / "ok.webp", 64, 48, {10, 200, 30});
  const std::string png = test::read_file(scratch / "ok.png");
  const std::string jpg = test::read_file(scratch / "ok.jpg");
  const std::string gif = test::read_file(scratch / "ok.gif");
  const std::string wp = test::read_file(scratch / "ok.webp");
  const Dimensions ok{64, 48};
  const std::string bomb = zeros_deflated(200u * 1024 * 1024 / 258 * 258 + 1);
  using F = DecodeFailure;
  return {
      {"valid.png", png, ok, std::nullopt},
      {"valid.jpg", jpg, ok, std::nullopt},
      {"valid.gif", gif, ok, std::nullopt},
      {"valid.webp", wp, ok, std::nullopt},
      {"huge.png", png_claiming(100000, 100000), Dimensions{100000, 100000}, F::Oversize},
      {"huge.jpg", jpeg_claiming(65535, 65535), Dimensions{65535, 65535}, F::Oversize},
      {"huge.gif", gif_with_frame(65535, 0, 0, 1, 1), Dimensions{65535, 65535}, F::Oversize},
      // A small screen, but the one frame lies far outside it.
      {"far_frame.gif", gif_with_frame(8, 60000, 0, 5000, 8), Dimensions{65000, 8}, F::Oversize},
      {"huge.webp", webp("VP8X", std::string(4, '\0') + le24(0xFFFFFF) + le24(0xFFFFFF)),
       Dimensions{16777216, 16777216}, F::Oversize},
      // 16384 a side passes, but 268 million pixels do not.
      {"square.webp", webp("VP8L", "\x2F" + le32(0x3FFF | (0x3FFFu << 14)) + std::string(8, '\0')),
       Dimensions{16384, 16384}, F::Oversize},
      {"huge.bmp", bmp_claiming(100000, -100000), Dimensions{100000, 100000}, F::Oversize},
      {"huge.tif", tiff_claiming(100000, 3), Dimensions{100000, 3}, F::Oversize},
      {"ihdr_length.png", png.substr(0, 8) + be32(0xFFFFFFFF) + png.substr(12), std::nullopt,
       F::Unreadable},
      {"chunk_7fffffff.png", test::with_png_chunks(png, {be32(0x7FFFFFFF) + "tEXtabc"}), ok,
       F::Unreadable},
      {"chunk_ffffffff.png", test::with_png_chunks(png, {be32(0xFFFFFFFF) + "zTXtabc"}), ok,
       F::Unreadable},
      {"cut_header.png", png.substr(0, 20), std::nullopt, F::Unreadable},
      {"cut_header.jpg", jpg.substr(0, 3), std::nullopt, F::Unreadable},
      {"cut_header.gif", gif.substr(0, 9), std::nullopt, F::Unreadable},
      {"cut_header.webp", wp.substr(0, 24), std::nullopt, F::Unreadable},
      {"cut_pixels.png", png.substr(0, png.size() / 2), ok, F::Unreadable},
      {"no_image.png", "this is no picture at all", std::nullopt, F::Unreadable},
      // Compressed text that would inflate to 200 MB: the decoder drops it and goes on.
      {"text_bomb.png", test::with_png_chunks(png, {test::png_chunk("zTXt", "k\0\0" + bomb)}), ok,
       std::nullopt},
      {"itxt_bomb.png",
       test::with_png_chunks(png, {test::png_chunk("iTXt", std::string("k\0\1\0\0\0", 6) + bomb)}),
       ok, std::nullopt},
  };
}

TEST(HostileImages, HeaderReadAndGuardedDecode) {
  test::TempDir scratch;
  for (const auto& c : hostile_cases(scratch.path())) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch / c.name;
    test::write_file(file, c.bytes);
    const auto header = read_image_header(file);
    EXPECT_EQ(header ? std::optional(header->size) : std::nullopt, c.header);
    EXPECT_EQ(media_dimensions(file), c.header);

    const std::uint64_t before = pixel_decoders_started_on_this_thread();
    const auto decoded = decode_image(file.string(), kImportThumbnailSize);
    const std::uint64_t started = pixel_decoders_started_on_this_thread() - before;
    if (!c.failure) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(started, 1u);
      EXPECT_EQ(decoded->width, 400u);
      EXPECT_EQ(decoded->height, 300u);
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, *c.failure) << decoded.error().message;
    // Every one of these is refused from its header alone, before a decoder starts.
    EXPECT_EQ(started, 0u);
  }
}

// Once libvips has started, its untrusted loaders (librsvg, poppler, ImageMagick on bytes...)
// open nothing, asked for by name or by a load that sniffs; ImageMagick's file loader stays for
// BMP, which has no other decoder, and is given only files our header reader found to be BMP.
TEST(HostileImages, UntrustedLoadersAreBlockedForTheProcess) {
  ensure_vips_started();
  test::TempDir dir;
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="777" height="333"><rect/></svg>)";
  const std::string postscript = "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 100 50\nshowpage\n";
  test::write_file(dir / "drawing.svg", svg);
  // A whole document: libvips refuses a blocked loader only once the loader has opened it.
  test::write_file(dir / "page.pdf",
                   "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                   "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                   "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 50]>>endobj\n"
                   "trailer<</Root 1 0 R>>\n%%EOF\n");
  const auto blocked = [](int status) {
    const std::string error = vips_error_buffer();
    vips_error_clear();
    return status != 0 && error.find("operation is blocked") != std::string::npos;
  };
  VipsImage* out = nullptr;
  EXPECT_TRUE(blocked(vips_svgload((dir / "drawing.svg").c_str(), &out, nullptr)));
  EXPECT_TRUE(
      blocked(vips_svgload_buffer(const_cast<char*>(svg.data()), svg.size(), &out, nullptr)));
  EXPECT_TRUE(blocked(vips_pdfload((dir / "page.pdf").c_str(), &out, nullptr)));
  EXPECT_TRUE(blocked(vips_magickload_buffer(const_cast<char*>(postscript.data()),
                                             postscript.size(), &out, nullptr)));
  EXPECT_EQ(vips_image_new_from_file((dir / "drawing.svg").c_str(), nullptr), nullptr)
      << "a sniffing load found a loader";
  vips_error_clear();
  EXPECT_EQ(out, nullptr);

  test::write_solid_image(dir / "still.bmp", 6, 4, {10, 20, 30});
  const auto bmp = decode_image((dir / "still.bmp").string(), std::nullopt);
  ASSERT_TRUE(bmp) << bmp.error().message;
  EXPECT_EQ(bmp->width, 6u);
}

TEST(HostileImages, LimitsComeFromTheCallerAndRefuseWithAWarning) {
  test::TempDir scratch;
  test::write_solid_image(scratch / "a.png", 64, 48, {1, 2, 3});
  test::LogCapture log;
  const struct {
    PixelLimits limits;
    bool decodes;
  } cases[] = {{{64, 64 * 48}, true}, {{63, 1'000'000}, false}, {{1000, 64 * 48 - 1}, false}};
  for (const auto& c : cases) {
    const auto decoded = decode_image((scratch / "a.png").string(), std::nullopt, c.limits);
    EXPECT_EQ(static_cast<bool>(decoded), c.decodes) << c.limits.max_side;
    if (decoded) {
      EXPECT_EQ(decoded->pixels.size(), 64u * 48 * 3);
    }
  }
  EXPECT_EQ(log.count("[WARN] [Decode] Refused path="), 2u);
}

TEST(HostileImages, TextReaderStaysBoundedOnHostileChunks) {
  test::TempDir scratch;
  for (const auto& c : hostile_cases(scratch.path())) {
    if (!std::string_view(c.name).ends_with(".png")) continue;
    SCOPED_TRACE(c.name);
    test::write_file(scratch / c.name, c.bytes);
    const auto map = metadata::read_png_text_chunks((scratch / c.name).string());
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->empty());  // none of them holds a readable text entry
  }
}

// Every file is listed; only the decodable ones get thumbnails; the failures are remembered
// and not retried by a later completion run until the file changes.
TEST(HostileImport, ListedWithoutThumbnailsAndNotRetried) {
  test::QueueFixture f;
  test::TempDir media;
  const auto cases = hostile_cases(media.path());
  for (const auto& c : cases) test::write_file(media / c.name, c.bytes);
  const auto directory = f.add_directory(media.path().string());
  for (const auto& c : cases) {
    auto outcome = import_file(f.channels.library, *f.primary, (media / c.name).string(), directory,
                               /*fast_import=*/true);
    ASSERT_TRUE(outcome) << c.name;
    ASSERT_EQ(outcome->status, ImportStatus::Imported) << c.name;
  }

  test::LogCapture log;
  const auto context = f.context();
  const task_queue::CancellationToken token;
  ASSERT_TRUE(task_queue::run_import_completion(*context, *f.primary, directory, token));

  auto pool = f.primary->directory_dbs.create_directory_pool(directory);
  auto conn = *(*pool)->get();
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = *conn->prepare(
        "SELECT i.file_hash, i.width, i.height FROM images i JOIN image_files f ON "
        "f.image_id = i.id WHERE f.original_path = ?1");
    st.bind_all((media / c.name).string());
    ASSERT_TRUE(*st.step());
    const std::string hash = st.get_text(0);
    EXPECT_EQ(st.is_null(1), !c.header);
    if (c.header) {
      EXPECT_EQ(st.get_int64(1), c.header->width);
    }
    EXPECT_EQ(fs::exists(f.primary->thumbnails_dir() / (hash + ".webp")), !c.failure);
    const auto remembered = conn->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM thumbnail_failures WHERE file_hash = ?1", hash);
    EXPECT_EQ(**remembered, c.failure ? 1 : 0);
    if (c.failure) ++failures;
  }
  EXPECT_EQ(log.count("need thumbnails"), 1u);

  // Nothing is tried again while the files stay as they are.
  ASSERT_TRUE(task_queue::run_import_completion(*context, *f.primary, directory, token));
  EXPECT_EQ(log.count("need thumbnails"), 1u);
  EXPECT_EQ(f.events_of("image_updated").size(), cases.size());

  // A changed file is tried again.
  const fs::path changed = media / "cut_pixels.png";
  struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);
  ASSERT_TRUE(task_queue::run_import_completion(*context, *f.primary, directory, token));
  EXPECT_TRUE(log.contains("1 images need thumbnails"));
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace varnica::services::importer
