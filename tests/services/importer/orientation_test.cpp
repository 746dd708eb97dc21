#include "services/importer/image_header.hpp"
#include "services/importer/picture.hpp"
#include "services/importer/vips_runtime.hpp"
#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

namespace varnica::services::importer {
namespace {

using vips::VImage;

// A 3 x 2 picture whose every sample is distinct, so any misplaced pixel shows.
Picture numbered(int channels) {
  Picture p{3, 2, channels, {}};
  for (std::size_t i = 0; i < 6u * static_cast<std::size_t>(channels); ++i) {
    p.pixels.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  }
  return p;
}

VImage as_vips(const Picture& p) {
  return VImage::new_from_memory(const_cast<std::uint8_t*>(p.pixels.data()), p.pixels.size(),
                                 static_cast<int>(p.width), static_cast<int>(p.height), p.channels,
                                 VIPS_FORMAT_UCHAR)
      .copy();
}

TEST(Orientation, UprightTurnsAsLibvipsAutorotationDoes) {
  ensure_vips_started();
  for (int channels : {3, 4}) {
    const Picture stored = numbered(channels);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(testing::Message() << orientation << " with " << channels << " channels");
      VImage reference = as_vips(stored);
      reference.set(VIPS_META_ORIENTATION, orientation);
      reference = reference.autorot();
      std::size_t size = 0;
      void* bytes = reference.write_to_memory(&size);
      const std::vector<std::uint8_t> expected(static_cast<std::uint8_t*>(bytes),
                                               static_cast<std::uint8_t*>(bytes) + size);
      g_free(bytes);

      const Picture shown = upright(stored, orientation);
      EXPECT_EQ(shown.width, static_cast<std::uint32_t>(reference.width()));
      EXPECT_EQ(shown.height, static_cast<std::uint32_t>(reference.height()));
      EXPECT_EQ(swaps_sides(orientation), shown.width != stored.width);
      EXPECT_EQ(shown.channels, channels);
      EXPECT_EQ(shown.pixels, expected);
    }
  }
  EXPECT_EQ(upright(numbered(3), 0).pixels, numbered(3).pixels) << "out of range: as stored";
  EXPECT_EQ(upright(numbered(3), 9).pixels, numbered(3).pixels);
}

TEST(Orientation, ReadFromTheFilesOwnTag) {
  ensure_vips_started();
  test::TempDir dir;
  for (const char* ext : {".jpg", ".png", ".webp"}) {
    for (int orientation : {6, 8, 3}) {
      const auto file = dir / (std::to_string(orientation) + ext);
      test::write_solid_image(file, 4, 3, {1, 2, 3});
      test::exiftool_write(file, {"-IFD0:Orientation#=" + std::to_string(orientation)});
      EXPECT_EQ(file_orientation(file), orientation) << file;
    }
  }
  test::write_solid_image(dir / "plain.jpg", 4, 4, {1, 2, 3});
  test::write_file(dir / "junk.jpg", "not an image");
  EXPECT_EQ(file_orientation(dir / "plain.jpg"), 1);
  EXPECT_EQ(file_orientation(dir / "junk.jpg"), 1);
  EXPECT_EQ(file_orientation(dir / "missing.jpg"), 1);
}

// Whether an EXIF Orientation counts depends on where it sits: a PNG's eXIf chunk only ahead
// of the image data and as a bare TIFF block (libpng drops an "Exif\0\0" one), a JPEG's Exif
// segment anywhere before the scan, after the frame header too. Our reader takes it where
// libvips' own loaders do (Chromium shows these files the same way), file by file.
TEST(Orientation, CountsWhereTheDecodersReadIt) {
  ensure_vips_started();
  test::TempDir dir;
  for (const auto& placed : test::write_orientation_placements(dir.path())) {
    SCOPED_TRACE(placed.name);
    const auto file = dir / placed.name;
    const auto header = read_image_header(file);
    ASSERT_TRUE(header);
    const int orientation = placed.turned ? 6 : 1;
    EXPECT_EQ(header->orientation, orientation);
    EXPECT_EQ(header->size, (Dimensions{40, 30}));
    EXPECT_FALSE(header->chunk_past_end);
    const VImage loaded = VImage::new_from_file(file.c_str());
    const int theirs =
        loaded.get_typeof(VIPS_META_ORIENTATION) != 0 ? loaded.get_int(VIPS_META_ORIENTATION) : 1;
    EXPECT_EQ(theirs, orientation) << "libvips reads it otherwise";
  }
}

}  // namespace
}  // namespace varnica::services::importer
