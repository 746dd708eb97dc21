/*
 * Builds small PNG files chunk by chunk and checks which text entries the reader returns as a map
 * from keyword to value. The helpers make a tEXt or iTXt chunk, and png_file wraps a list of them
 * in signature, header and end chunk. Damage partway through a file ends the reading but keeps the
 * entries found so far; errors are left for files that cannot be opened or are too short for a
 * signature.
 */
#include "services/metadata/png_text.hpp"

#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::services::metadata {
namespace {

using test::png_chunk;
using test::TempDir;

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// Lays out the iTXt fields in their fixed order. A flag of 0 means plain text and 1 means
// compressed text.
std::string itxt(std::string_view keyword, char flag, std::string_view text) {
  std::string data(keyword);
  data += '\0';
  data += flag;
  data += '\0';                    // method
  // The explicit length keeps the closing zero byte; built from the bare literal, the string would
  // end before it.
  data += std::string("en\0", 3);  // language tag
  data += std::string("\0", 1);    // translated keyword (empty)
  data += text;
  return png_chunk("iTXt", data);
}

std::string text(std::string_view keyword, std::string_view value) {
  return png_chunk("tEXt", std::string(keyword) + '\0' + std::string(value));
}

// A PNG-shaped file: signature, the given chunks, optionally IEND.
std::string png_file(const std::vector<std::string>& chunks, bool with_end = true) {
  // The header is 13 zero bytes, the right length but no real image, which is enough because the
  // reader does not decode pixels.
  std::string out = kSignature + png_chunk("IHDR", std::string(13, '\0'));
  for (const auto& c : chunks) out += c;
  if (with_end) out += png_chunk("IEND", "");
  return out;
}

TEST(PngText, ReadsTextAndUncompressedInternationalText) {
  TempDir dir;
  const auto f = dir.write(
      "a.PNG",
      png_file({text("parameters", "first"), png_chunk("IDAT", std::string(100, 'x')),
                text("parameters", "second"), text("empty", ""), itxt("prompt", 0, "{\"1\":{}}"),
                itxt("zipped", 1, "xx"), itxt("blank", 0, ""), text("", "no keyword"),
                text("latin", "caf\xE9"), png_chunk("zTXt", "comp\0\0xx")}));
  const auto map = read_png_text_chunks(f.string()).value();
  // The later "parameters" wins. The compressed and empty iTXt entries, the one without a keyword
  // and the zTXt chunk are left out, while an empty tEXt is kept. The lone byte E9 is not valid
  // UTF-8 and becomes the replacement character EF BF BD.
  EXPECT_EQ(map, (PngTextMap{{"parameters", "second"},
                             {"empty", ""},
                             {"prompt", "{\"1\":{}}"},
                             {"latin", "caf\xEF\xBF\xBD"}}));
}

TEST(PngText, StopsQuietlyAtDamage) {
  TempDir dir;
  // No IEND: what was read is kept.
  auto truncated = png_file({text("a", "1")}, /*with_end=*/false) + "\0\0";
  EXPECT_EQ(read_png_text_chunks(dir.write("t.png", truncated).string()).value(),
            (PngTextMap{{"a", "1"}}));
  // Chunks after IEND are not read.
  auto after_end = png_file({text("a", "1")}) + text("b", "2");
  EXPECT_EQ(read_png_text_chunks(dir.write("e.png", after_end).string()).value(),
            (PngTextMap{{"a", "1"}}));
  // A text chunk claiming 2 GiB ends the walk without reading (or allocating) it.
  std::string huge = "\x7F\xFF\xFF\xF0tEXt" + std::string("k\0v", 3);
  EXPECT_EQ(
      read_png_text_chunks(dir.write("h.png", png_file({text("a", "1"), huge})).string()).value(),
      (PngTextMap{{"a", "1"}}));
  // A length beyond the end of the file ends it too.
  std::string past_end = std::string("\0\0\x10\0tEXt", 8) + "k";
  past_end += '\0';
  EXPECT_EQ(
      read_png_text_chunks(dir.write("p.png", png_file({text("a", "1"), past_end}, false)).string())
          .value(),
      (PngTextMap{{"a", "1"}}));
}

TEST(PngText, NonPngInputsGiveEmptyMapsAndTheThreeErrors) {
  TempDir dir;
  // The extension is checked first: these are PNG bytes, yet the name a.jpg gives an empty map.
  // Below, a .png name with other content also gives an empty map, not an error.
  EXPECT_TRUE(read_png_text_chunks(dir.write("a.jpg", png_file({text("a", "1")})).string())
                  .value()
                  .empty());
  EXPECT_TRUE(
      read_png_text_chunks(dir.write("x.png", "GIF89a and more bytes").string()).value().empty());

  const std::string missing = (dir / "missing.png").string();
  EXPECT_EQ(read_png_text_chunks(missing).error().message, "File not found: " + missing);
  // Three bytes cannot fill the 8-byte signature, so this is a read error, unlike the longer file
  // whose signature merely differs.
  EXPECT_EQ(read_png_text_chunks(dir.write("short.png", "\x89PN").string()).error().message,
            "Failed to read PNG signature: failed to fill whole buffer");
  // Depending on the platform, a folder fails either on opening or on the first read, so only the
  // common start of the message is checked.
  std::filesystem::create_directories(dir / "folder.png");
  EXPECT_TRUE(read_png_text_chunks((dir / "folder.png").string())
                  .error()
                  .message.starts_with("Failed to "));
}

TEST(PngText, ReadsARealEncodedPng) {
  TempDir dir;
  // Takes the base file from a real encoder, so the text chunk is also found among chunks this
  // test did not lay out itself.
  test::write_solid_image(dir / "base.png", 16, 16, {1, 2, 3});
  const auto bytes = test::with_png_chunks(test::read_file(dir / "base.png"),
                                           {text("parameters", "a cat\nSteps: 20")});
  const auto f = dir.write("real.png", bytes);
  EXPECT_EQ(read_png_text_chunks(f.string()).value().at("parameters"), "a cat\nSteps: 20");
}

}  // namespace
}  // namespace varnica::services::metadata
