// Writing adjustments back keeps what the file says about itself: exiftool reads the same
// EXIF (orientation tag included), XMP, IPTC, ICC profile, PNG text and JPEG comment before
// and after, and the pixels stay as stored while the row, the answer and the thumbnail show
// them upright.
#include "routes/images/adjust_fixture.hpp"
#include "services/image_ops/png_chunks.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How a TIFF lays out its pixels, which exiftool lists among the picture's own tags.
const std::set<std::string> kTiffLayout = {
    "IFD0:SubfileType",     "IFD0:ImageWidth",         "IFD0:ImageHeight",
    "IFD0:BitsPerSample",   "IFD0:Compression",        "IFD0:PhotometricInterpretation",
    "IFD0:StripOffsets",    "IFD0:SamplesPerPixel",    "IFD0:RowsPerStrip",
    "IFD0:StripByteCounts", "IFD0:PlanarConfiguration"};

// The groups in which exiftool reports what a file says about itself (not its encoding).
bool describes_the_picture(const std::string& key) {
  for (const char* group :
       {"IFD0:", "ExifIFD:", "GPS:", "XMP-", "ICC_Profile:", "ICC-header:", "IPTC:"}) {
    if (key.rfind(group, 0) == 0) return !kTiffLayout.contains(key);
  }
  // The PNG and File groups mix text with the encoder's header fields.
  static const std::set<std::string> text = {"PNG:Parameters", "PNG:Comment", "PNG:Software",
                                             "File:Comment"};
  return text.contains(key);
}

services::image_ops::PngCarriedChunks png_chunks_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  auto chunks = services::image_ops::carried_png_chunks(in);
  EXPECT_TRUE(chunks) << file;
  return chunks.value_or(services::image_ops::PngCarriedChunks{});
}

class AdjustMetadata : public test::AdjustFixture {};

TEST_F(AdjustMetadata, WriteBackKeepsTheFilesOwnDescription) {
  const std::vector<std::string> camera = {
      "-IFD0:Make=PhoneCam",  "-IFD0:Model=P 1",   "-ExifIFD:DateTimeOriginal=2024:05:06 07:08:09",
      "-GPSLatitude=48.1371", "-GPSLatitudeRef=N", "-GPSLongitude=11.5754",
      "-GPSLongitudeRef=E",   "-GPSAltitude=519",  "-XMP-dc:Title=Morning walk"};
  struct Case {
    std::string name;
    std::vector<std::string> tags;  // beyond `camera`
    std::vector<std::string> must_have;
    bool upright_swaps;
  };
  const Case cases[] = {
      {"right.jpg",
       {"-IFD0:Orientation#=6"},
       {"IFD0:Make", "ExifIFD:DateTimeOriginal", "GPS:GPSLatitude", "GPS:GPSLongitude",
        "IFD0:Orientation", "ICC_Profile:ProfileDescription", "XMP-dc:Title"},
       true},
      {"left.jpg", {"-IFD0:Orientation#=8"}, {"IFD0:Orientation"}, true},
      {"gen.png",
       {"-zip", "-PNG:Comment=" + std::string(200, 'z')},
       {"IFD0:Make", "PNG:Parameters", "PNG:Comment", "ICC_Profile:ProfileDescription",
        "XMP-dc:Title"},
       false},
      {"shot.webp",
       {"-IFD0:Orientation#=1"},
       {"IFD0:Make", "ExifIFD:DateTimeOriginal", "GPS:GPSLatitude", "IFD0:Orientation",
        "ICC_Profile:ProfileDescription", "XMP-dc:Title"},
       false},
      {"scan.tif",
       {"-IPTC:Keywords=pier", "-IPTC:City=Munich"},
       {"IFD0:Make", "IFD0:Model", "ExifIFD:DateTimeOriginal", "GPS:GPSLatitude",
        "GPS:GPSLongitude", "IPTC:Keywords", "XMP-dc:Title"},
       false},
      {"note.jpg", {"-Comment=taken on the pier"}, {"File:Comment", "IFD0:Make"}, false},
  };
  auto client = server_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / c.name;
    test::write_profiled_photo(file, 48, 30);
    std::vector<std::string> tags = camera;
    tags.insert(tags.end(), c.tags.begin(), c.tags.end());
    test::exiftool_write(file, tags);
    if (file.extension() == ".png") {
      // A generator's prompt, an international text and a note after the image data (spliced
      // after exiftool, which would move them).
      const std::string png = test::with_png_chunks(
          test::read_file(file),
          {test::png_chunk("tEXt", std::string("parameters\0a lighthouse at dusk, 30 steps", 41)),
           test::png_chunk("iTXt", std::string("Title\0\0\0de\0Titel\0Leuchtturm", 27))});
      const std::string late = test::png_chunk("tEXt", std::string("Software\0gen 2.1", 16));
      test::write_file(file, png.substr(0, png.size() - 12) + late + png.substr(png.size() - 12));
    }
    const json before = test::exiftool_tags(file);
    for (const auto& key : c.must_have) ASSERT_TRUE(before.contains(key)) << key;
    services::image_ops::PngCarriedChunks chunks_before;
    if (file.extension() == ".png") {
      chunks_before = png_chunks_of(file);
      ASSERT_FALSE(chunks_before.after_image.empty());
    }

    const std::int64_t id = import(file);
    const std::string hash =
        dir_text(1, "SELECT file_hash FROM images WHERE id = " + std::to_string(id));
    auto r = client.post(
        "/api/images/" + std::to_string(id) + "/adjust?library_id=primary&directory_id=1",
        json{{"brightness", 10}, {"expected_file_hash", hash}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;

    const json after = test::exiftool_tags(file);
    for (const auto& [key, value] : before.items()) {
      if (describes_the_picture(key)) {
        EXPECT_EQ(after.value(key, json()), value) << key;
      }
    }
    for (const auto& [key, value] : after.items()) {
      if (describes_the_picture(key)) {
        EXPECT_TRUE(before.contains(key)) << "added: " << key;
      }
    }
    if (file.extension() == ".png") {
      const auto chunks_after = png_chunks_of(file);
      EXPECT_EQ(chunks_after.before_image, chunks_before.before_image);
      EXPECT_EQ(chunks_after.after_image, chunks_before.after_image);
    }

    // The pixels stay as stored; the row, the answer and the thumbnail show them upright.
    const auto stored = test::read_image(file);
    EXPECT_EQ(stored.width, 48);
    EXPECT_EQ(stored.height, 30);
    const int shown_w = c.upright_swaps ? 30 : 48;
    const int shown_h = c.upright_swaps ? 48 : 30;
    const json a = r.json();
    EXPECT_EQ(a["width"], shown_w);
    EXPECT_EQ(a["height"], shown_h);
    EXPECT_EQ(
        dir_text(1, "SELECT width || 'x' || height FROM images WHERE id = " + std::to_string(id)),
        std::to_string(shown_w) + "x" + std::to_string(shown_h));
    const std::string new_hash = a["file_hash"];
    const auto thumb =
        test::read_image(library().thumbnails_dir() / (new_hash.substr(0, 16) + ".webp"));
    EXPECT_EQ(thumb.height > thumb.width, c.upright_swaps);
  }
}

}  // namespace
}  // namespace varnica::routes::images
