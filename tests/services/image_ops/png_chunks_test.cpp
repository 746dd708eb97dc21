#include "services/image_ops/png_chunks.hpp"

#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace varnica::services::image_ops {
namespace {

using test::png_chunk;

const std::string kSignature = "\x89PNG\r\n\x1a\n";

std::string png_of(const std::vector<std::string>& chunks) {
  std::string out = kSignature;
  for (const auto& c : chunks) out += c;
  return out;
}

std::optional<PngCarriedChunks> carried(const std::string& bytes) {
  std::istringstream in(bytes);
  return carried_png_chunks(in);
}

TEST(PngChunks, TextAndExifGoOverInOrderAroundTheImageData) {
  const std::string ihdr = png_chunk("IHDR", std::string(13, '\1'));
  const std::string params = png_chunk("tEXt", std::string("parameters\0a cat, 20 steps", 26));
  const std::string intl = png_chunk("iTXt", std::string("Title\0\0\0en\0Katze\0Katze", 22));
  const std::string exif = png_chunk("eXIf", "MM\0*exif");
  const std::string late = png_chunk("zTXt", std::string("Comment\0\0xx", 11));
  const std::string idat = png_chunk("IDAT", "pixels");
  const std::string iend = png_chunk("IEND", "");
  const std::string source =
      png_of({ihdr, params, png_chunk("pHYs", "123456789"), intl, exif, idat, idat, late, iend});

  const auto chunks = carried(source);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->before_image, params + intl + exif);
  EXPECT_EQ(chunks->after_image, late);

  // The encoder's own text and EXIF give way to the source's; its other chunks stay.
  const std::string iccp = png_chunk("iCCP", "profile");
  const std::string own_xmp = png_chunk("zTXt", std::string("XML:com.adobe.xmp\0\0x", 21));
  const std::string own_exif = png_chunk("eXIf", "MM\0*rewritten");
  const std::string encoded =
      png_of({ihdr, iccp, own_exif, own_xmp, idat, png_chunk("IDAT", "more"), own_exif, iend});
  EXPECT_EQ(with_carried_png_chunks(encoded, *chunks),
            png_of({ihdr, iccp, params, intl, exif, idat, png_chunk("IDAT", "more"), late, iend}));

  // A source without any carried chunk leaves the encoder with none of its own either.
  const auto none = carried(png_of({ihdr, idat, iend}));
  ASSERT_TRUE(none);
  EXPECT_EQ(with_carried_png_chunks(encoded, *none),
            png_of({ihdr, iccp, idat, png_chunk("IDAT", "more"), iend}));
}

TEST(PngChunks, MalformedFilesAreRefused) {
  const std::string ihdr = png_chunk("IHDR", std::string(13, '\1'));
  const std::string text = png_chunk("tEXt", std::string("k\0v", 3));
  const std::string idat = png_chunk("IDAT", "pixels");
  const std::string iend = png_chunk("IEND", "");
  const std::string whole = png_of({ihdr, text, idat, iend});
  std::string long_text = whole;
  long_text[8 + ihdr.size() + 3] = '\x7f';  // the text chunk claims 127 bytes
  std::string long_other = whole;
  long_other[8 + 3] = '\x7f';  // so does IHDR
  const std::string cases[] = {
      "",                                     // empty
      "GIF89a" + whole.substr(6),             // no PNG signature
      whole.substr(0, whole.size() - 12),     // cut before IEND
      whole.substr(0, 8 + ihdr.size() + 10),  // cut inside the text chunk
      long_text,
      long_other,
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(carried(c)) << c.size();
    EXPECT_FALSE(with_carried_png_chunks(c, {})) << c.size();
  }
  // An encoded file must hold image data to place chunks around it.
  EXPECT_FALSE(with_carried_png_chunks(png_of({ihdr, iend}), {}));
  EXPECT_TRUE(carried(whole));
}

}  // namespace
}  // namespace varnica::services::image_ops
