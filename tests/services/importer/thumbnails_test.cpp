/*
 * Checks how thumbnails of still images are made, from the arithmetic up. The first tests call the
 * size fitting, resampling and alpha flattening directly on tiny in-memory pictures whose results
 * can be worked out by hand. The later ones run generate_image_thumbnail on files written to a
 * temporary directory, then read the result back to compare its size, bands and pixels. The last
 * test pins the order of artwork_candidates, which works on path names alone. Each test that
 * writes files makes its own TempDir, so the tests share no state and may run in any order.
 */
#include "services/importer/thumbnails.hpp"

#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::services::importer {
namespace {

using test::TempDir;

TEST(FittedSize, KeepsAspectAndNeverDropsBelowOne) {
  struct Case {
    std::uint32_t w, h, size, fw, fh;
  };
  // The longer side becomes exactly the asked size, also when that enlarges: 50x20 grows eightfold
  // to 400x160. The other side is rounded to nearest, as 999x1000 at 300 shows (299.7 gives 300).
  // For 1x10000 the width would be 0.04, so it is held at 1; a zero side would leave no picture to
  // write.
  const Case cases[] = {
      {4000, 3000, 400, 400, 300}, {3000, 4000, 400, 300, 400}, {50, 20, 400, 400, 160},
      {1, 10000, 400, 1, 400},     {1000, 500, 400, 400, 200},  {300, 1000, 400, 120, 400},
      {100, 100, 400, 400, 400},   {1000, 3, 400, 400, 1},      {999, 1000, 300, 300, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitted_size(c.w, c.h, c.size), (Dimensions{c.fw, c.fh})) << c.w << "x" << c.h;
  }
}

// Repeats one pixel w * h times. The number of samples in px sets the channel count, so {10, 128,
// 250, 77} gives a four-channel picture.
Picture solid(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  Picture p{w, h, static_cast<int>(px.size()), {}};
  for (std::uint32_t i = 0; i < w * h; ++i) p.pixels.insert(p.pixels.end(), px.begin(), px.end());
  return p;
}

TEST(Resample, AveragesAreasAndInterpolatesWhenEnlarging) {
  // A 4x1 row 0, 0, 255, 255 halves to the means of its pairs.
  Picture row{4, 1, 1, {0, 0, 255, 255}};
  EXPECT_EQ(resample(row, 2, 1).pixels, (std::vector<std::uint8_t>{0, 255}));
  // Three pixels into two: each output covers one and a half source pixels.
  Picture three{3, 1, 1, {0, 90, 180}};
  // The middle pixel counts half for each side: (0 + 90 * 0.5) / 1.5 = 30 and (90 * 0.5 + 180) /
  // 1.5 = 150.
  EXPECT_EQ(resample(three, 2, 1).pixels, (std::vector<std::uint8_t>{30, 150}));
  // Enlarging 2 -> 4 interpolates between the pixel centres.
  Picture two{2, 1, 1, {0, 200}};
  // The output centres fall at -0.25, 0.25, 0.75 and 1.25 on the source's pixel grid. The outer
  // two lie beyond the source centres and take the edge value, and the inner two mix 0 and 200 to
  // 50 and 150.
  EXPECT_EQ(resample(two, 4, 1).pixels, (std::vector<std::uint8_t>{0, 50, 150, 200}));
  // A uniform picture stays uniform whatever the factors.
  const auto out = resample(solid(7, 13, {10, 128, 250, 77}), 3, 29);
  // Going from 7x13 to 3x29 shrinks one axis and enlarges the other in a single call. The weights
  // behind each output sample must sum to one, or the flat colour would drift.
  EXPECT_EQ(out.pixels, solid(3, 29, {10, 128, 250, 77}).pixels);
}

TEST(Resample, RoundsHalvesUpInEveryChannelCount) {
  // Pairs averaged to x.5 round up; each channel count has a path of its own.
  const std::vector<std::uint8_t> left = {10, 0, 254, 99}, right = {11, 1, 255, 100};
  for (int channels = 1; channels <= 4; ++channels) {
    Picture pair{2, 1, channels, {}};
    pair.pixels.insert(pair.pixels.end(), left.begin(), left.begin() + channels);
    pair.pixels.insert(pair.pixels.end(), right.begin(), right.begin() + channels);
    const std::vector<std::uint8_t> want = {11, 1, 255, 100};
    EXPECT_EQ(resample(pair, 1, 1).pixels,
              std::vector<std::uint8_t>(want.begin(), want.begin() + channels))
        << channels << " channels";
  }
}

TEST(FlattenOntoWhite, SinglePrecisionRule) {
  struct Case {
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> rgb;
  };
  // The last case has an alpha of 51/255 = 0.2, so white adds 204 to each channel: 200 * 0.2 + 204
  // = 244, then 224 and 204.
  const Case cases[] = {
      {{0, 0, 0, 128}, {126, 126, 126}},  // (1 - 128/255) * 255 = 126.99999... truncated
      {{0, 0, 0, 1}, {254, 254, 254}},   {{0, 0, 0, 0}, {255, 255, 255}},
      {{10, 20, 30, 255}, {10, 20, 30}}, {{200, 100, 0, 51}, {244, 224, 204}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatten_onto_white(Picture{1, 1, 4, c.rgba}).pixels, c.rgb);
  }
  // Grey with alpha spreads the grey into the three channels.
  EXPECT_EQ(flatten_onto_white(Picture{1, 1, 2, {0, 128}}).pixels,
            (std::vector<std::uint8_t>{126, 126, 126}));
}

bool is_lossless_webp(const std::filesystem::path& f) {
  // A RIFF file keeps its size in bytes 4 to 7, which is why the WEBP mark is looked for at byte
  // 8. An empty file already fails the first comparison.
  const std::string bytes = test::read_file(f);
  // The lossless bitstream is the "VP8L" chunk; a lossy one would be "VP8 ".
  return bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP" &&
         bytes.find("VP8L") != std::string::npos && bytes.find("VP8 ") == std::string::npos;
}

TEST(ImageThumbnail, FitsIntoTheSquareAsLosslessRgb) {
  TempDir dir;
  struct Case {
    const char* name;
    int w, h, fw, fh;
  };
  const Case cases[] = {{"big.jpg", 4000, 3000, 400, 300},
                        {"tall.jpg", 3000, 4000, 300, 400},
                        {"small.png", 50, 20, 400, 160},
                        {"thin.png", 1, 10000, 1, 400},
                        {"shrunk.webp", 2000, 1000, 400, 200}};
  for (const auto& c : cases) {
    test::write_photo_like_image(dir / c.name, c.w, c.h);
    // The source's full name stays in the thumbnail's, so shrunk.webp and its own thumbnail remain
    // two files.
    const auto thumb = dir / (std::string(c.name) + ".thumb.webp");
    ASSERT_TRUE(generate_image_thumbnail((dir / c.name).string(), thumb.string(), 400)) << c.name;
    const auto img = test::read_image(thumb);
    EXPECT_EQ(img.width, c.fw) << c.name;
    EXPECT_EQ(img.height, c.fh) << c.name;
    EXPECT_EQ(img.bands, 3) << c.name;
    EXPECT_TRUE(is_lossless_webp(thumb)) << c.name;
  }
  // Only the thumbnails are left: no temporary file stays behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // Five sources and five thumbnails make ten entries; a leftover temporary file would raise the
  // count.
  EXPECT_EQ(files, 2 * std::size(cases));
}

TEST(ImageThumbnail, IsDrawnUprightByTheExifOrientation) {
  TempDir dir;
  // The stored picture has a red left and a blue right edge: as stored its top row is green
  // in the middle and its left column red ("gr"). A quarter turn clockwise (6) brings the
  // left column to the top, a quarter anticlockwise (8) the right one.
  const std::pair<int, const char*> cases[] = {{0, "gr"}, {1, "gr"}, {2, "gb"},
                                               {3, "gb"}, {4, "gr"}, {5, "rg"},
                                               {6, "rg"}, {7, "bg"}, {8, "bg"}};
  for (const auto& [orientation, sides] : cases) {
    for (const char* ext : {".jpg", ".png"}) {
      SCOPED_TRACE(std::string(ext) + " orientation " + std::to_string(orientation));
      const auto file = dir / ("o" + std::to_string(orientation) + ext);
      test::write_sided_image(file, 600, 400, orientation);
      const auto thumb = dir / ("o" + std::to_string(orientation) + ext + ".webp");
      ASSERT_TRUE(generate_image_thumbnail(file.string(), thumb.string(), 400));
      const auto img = test::read_image(thumb);
      // 600x400 fits as 400x267 (266.7 rounded up). Orientations 5 to 8 swap the sides, so the
      // same numbers change places.
      EXPECT_EQ(img.width, orientation >= 5 ? 267 : 400);
      EXPECT_EQ(img.height, orientation >= 5 ? 400 : 267);
      EXPECT_EQ(test::shown_sides(thumb), sides);
    }
  }
}

TEST(ImageThumbnail, ShrinkOnLoadKeepsTheAreaAverage) {
  // A 4000x3000 JPEG is shrunk by its decoder before the averaging; its grey must survive.
  TempDir dir;
  test::write_solid_image(dir / "grey.jpg", 4000, 3000, {90, 90, 90});
  ASSERT_TRUE(
      generate_image_thumbnail((dir / "grey.jpg").string(), (dir / "g.webp").string(), 400));
  // This is the centre of the 400x300 result. The tolerance of one level leaves room for rounding
  // in the JPEG coding.
  const auto px = test::read_image(dir / "g.webp").pixel(200, 150);
  for (double v : px) EXPECT_NEAR(v, 90, 1);
}

TEST(ImageThumbnail, AlphaIsFlattenedOntoWhite) {
  TempDir dir;
  test::write_solid_image(dir / "clear.png", 20, 20, {0, 0, 0, 0});
  test::write_solid_image(dir / "half.png", 20, 20, {0, 0, 0, 128});
  // Two samples make a grey picture with alpha, which still has to come out with three bands.
  // Black at alpha 1 lets nearly all the white through, giving 254.
  test::write_solid_image(dir / "grey_alpha.png", 20, 20, {0, 1});
  const std::pair<const char*, double> cases[] = {
      {"clear.png", 255}, {"half.png", 126}, {"grey_alpha.png", 254}};
  for (const auto& [name, value] : cases) {
    const auto thumb = dir / (std::string(name) + ".webp");
    ASSERT_TRUE(generate_image_thumbnail((dir / name).string(), thumb.string(), 400)) << name;
    const auto img = test::read_image(thumb);
    EXPECT_EQ(img.bands, 3) << name;
    // Exact equality is possible because the thumbnail is lossless and enlarging a uniform 20x20
    // picture leaves its values alone.
    EXPECT_EQ(img.pixel(5, 5), (std::vector<double>{value, value, value})) << name;
  }
}

TEST(ImageThumbnail, DecoderAndWriteFailuresAreLogged) {
  TempDir dir;
  test::LogCapture log;
  const auto bogus = dir.write("bogus.png", "not an image");
  EXPECT_FALSE(generate_image_thumbnail(bogus.string(), (dir / "t.webp").string(), 400));
  // The prefix is matched up to the colon only, so the decoder's own wording after it is free to
  // change.
  EXPECT_TRUE(log.contains("[Thumbnail] Decoder failed for path=" + bogus.string() + ": "));
  EXPECT_FALSE(std::filesystem::exists(dir / "t.webp"));

  test::write_solid_image(dir / "ok.png", 10, 10, {1, 2, 3});
  // The picture itself is good here, so the failure comes from the target folder, which does not
  // exist.
  EXPECT_FALSE(generate_image_thumbnail((dir / "ok.png").string(),
                                        (dir / "no-such-folder" / "t.webp").string(), 400));
  EXPECT_TRUE(log.contains("Failed to save thumbnail: "));
}

TEST(ImageThumbnail, ReplacesAnExistingFile) {
  TempDir dir;
  test::write_solid_image(dir / "a.png", 10, 10, {1, 2, 3});
  const auto thumb = dir.write("t.webp", "old bytes");
  ASSERT_TRUE(generate_image_thumbnail((dir / "a.png").string(), thumb.string(), 300));
  // The old content is no image at all, so reading a width of 300 shows that the new file took its
  // place.
  EXPECT_EQ(test::read_image(thumb).width, 300);
}

TEST(Artwork, CandidateOrder) {
  const auto list = artwork_candidates("/v/clip.mp4");
  ASSERT_EQ(list.size(), 48u);
  // For each ending the full file name comes before the bare stem, and the endings run jpg, jpeg,
  // png, webp before the -poster names start. The order is a matter of behaviour: when several
  // artwork files exist, the earlier candidate is used.
  const std::vector<std::string> head = {
      "clip.mp4.jpg", "clip.jpg",      "clip.mp4.jpeg", "clip.jpeg",           "clip.mp4.png",
      "clip.png",     "clip.mp4.webp", "clip.webp",     "clip.mp4-poster.jpg", "clip-poster.jpg"};
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(list[i], "/v/" + head[i]);
  // Names shared by the whole folder start at 32, behind those made from the clip's own name, so a
  // clip's own artwork beats folder.jpg.
  EXPECT_EQ(list[32], "/v/folder.jpg");
  EXPECT_EQ(list[46], "/v/cover.png");
  EXPECT_EQ(list[47], "/v/cover.webp");
}

}  // namespace
}  // namespace varnica::services::importer
