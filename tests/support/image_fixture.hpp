// Images made by tests: plain pictures written through libvips, PNG files with extra
// chunks spliced in, and metadata written and read by exiftool.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::test {

// Writes a width x height picture whose every pixel has the given band values (1 to 4
// bands); the format follows the file's extension (".png", ".jpg", ".webp"...).
void write_solid_image(const std::filesystem::path& file, int width, int height,
                       const std::vector<double>& pixel);

// Writes a width x height picture whose left tenth is red, right tenth blue and the rest
// green, tagged with the EXIF Orientation `orientation` the way the format keeps it (JPEG,
// PNG, WebP, TIFF); no tag at all when it is 0.
void write_sided_image(const std::filesystem::path& file, int width, int height,
                       int orientation);

// A picture with smooth gradients and edges, closer to a photograph than noise.
void write_photo_like_image(const std::filesystem::path& file, int width, int height);

// A photo-like picture (as above) carrying libvips' built-in sRGB ICC profile.
void write_profiled_photo(const std::filesystem::path& file, int width, int height);

// Runs exiftool with `args` on the file, rewriting it in place; fails the test when it fails.
void exiftool_write(const std::filesystem::path& file, const std::vector<std::string>& args);
// Every tag exiftool reads from the file, keyed "Group:Tag" (location groups), numbers as
// numbers; an empty object when exiftool fails (the test fails too).
nlohmann::json exiftool_tags(const std::filesystem::path& file);

// One PNG chunk: length, type, data and a correct CRC.
std::string png_chunk(std::string_view type, std::string_view data);
// `png` (a whole PNG file) with `chunks` inserted right after its IHDR chunk.
std::string with_png_chunks(const std::string& png, const std::vector<std::string>& chunks);

// 40 x 30 pictures (as write_sided_image draws them) whose EXIF Orientation 6 sits where
// readers disagree on it, written into `folder`: a PNG eXIf chunk ahead of the image data, one
// whose block starts with the JPEG's "Exif\0\0" mark, one after the image data, and a JPEG
// Exif segment after the frame header. Each file's name, and whether libvips' decoders (and
// Chromium) turn the picture by it.
struct OrientationPlacement {
  std::string name;
  bool turned = false;
};
std::vector<OrientationPlacement> write_orientation_placements(const std::filesystem::path& folder);

struct DecodedImage {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string loader;  // e.g. "webpload"
  std::vector<double> pixel(int x, int y) const;
  std::filesystem::path file;
};
// Reads an image back; fails the test when it cannot be decoded.
DecodedImage read_image(const std::filesystem::path& file);

// How a picture of write_sided_image shows, read back from `file` (its thumbnail, say): the
// colour ('r', 'g' or 'b', the strongest channel) of the middle of its top row, then of the
// middle of its left column, each a few pixels in from the edge. "gr" as stored.
std::string shown_sides(const std::filesystem::path& file);

// The share of the picture's most frequent colour, sampled every 4th pixel of every 4th row
// (1.0 for a blank picture); decodes the file once.
double dominant_colour_share(const std::filesystem::path& file);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace varnica::test
