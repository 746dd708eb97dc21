/*
 * Makes small test pictures with libvips, splices metadata into their PNG and JPEG bytes, and
 * reads pictures back to report size, colours and tags. The picture writers build pixels as a
 * libvips pipeline and let the file name's suffix choose the format. write_orientation_placements
 * works on finished bytes instead: it takes two plain pictures from write_sided_image and puts an
 * EXIF block at different spots in them. shown_sides is the counterpart of write_sided_image,
 * reading the side colours back to show which way up a picture is.
 */
#include "support/image_fixture.hpp"

#include "platform/process.hpp"
#include "services/importer/vips_runtime.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace varnica::test {
namespace {

// The CRC-32 that PNG uses, bit by bit with the reflected polynomial. `0u - (crc & 1u)` is all
// ones when the low bit is set and 0 otherwise, so it applies the polynomial without a branch. The
// four bytes "IEND" give 0xAE426082.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Each cast keeps the low byte: 34 becomes 00 00 00 22 in hex.
std::string big_endian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

}  // namespace

void write_solid_image(const std::filesystem::path& file, int width, int height,
                       const std::vector<double>& pixel) {
  services::importer::ensure_vips_started();
  auto image = vips::VImage::black(width, height).new_from_image(pixel).cast(VIPS_FORMAT_UCHAR);
  // The length of `pixel` sets the band count: one or two values make a grey picture (with alpha),
  // more make a colour one. The copy below changes only this label, not the pixels.
  const auto kind = pixel.size() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  image = image.copy(vips::VImage::option()->set("interpretation", kind));
  image.write_to_file(file.c_str());
}

void write_sided_image(const std::filesystem::path& file, int width, int height,
                       int orientation) {
  services::importer::ensure_vips_started();
  using vips::VImage;
  // A width of 40 gives 4 columns a side: red in 0 to 3, blue in 36 to 39, green between. The
  // floor of 1 keeps both sides present in pictures under 10 pixels wide.
  const int side = std::max(1, width / 10);
  VImage x = VImage::xyz(width, height)[0];
  VImage left = x < side, right = x >= width - side;
  VImage rgb = left.ifthenelse(std::vector<double>{255, 0, 0},
                               right.ifthenelse(std::vector<double>{0, 0, 255},
                                                std::vector<double>{0, 255, 0}))
                   .cast(VIPS_FORMAT_UCHAR)
                   .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (orientation != 0) {
    // Only the tag is set; the stored pixels stay unrotated. With orientation 6 a viewer that
    // obeys it shows the red left side at the top.
    rgb.set(VIPS_META_ORIENTATION, orientation);
    // The PNG writer keeps only an EXIF block it is given: take the one the JPEG writer makes.
    VipsBlob* jpeg = rgb.jpegsave_buffer();
    {
      // Reads straight from the JPEG buffer without copying it, so this inner scope must end
      // before the buffer is released below.
      const VImage tagged =
          VImage::new_from_buffer(VIPS_AREA(jpeg)->data, VIPS_AREA(jpeg)->length, "");
      std::size_t length = 0;
      const void* exif = tagged.get_blob(VIPS_META_EXIF_NAME, &length);
      // `exif` points into `tagged`, so `rgb` needs a copy that outlives it.
      vips_image_set_blob_copy(rgb.get_image(), VIPS_META_EXIF_NAME, exif, length);
    }
    vips_area_unref(VIPS_AREA(jpeg));
  }
  // Without "strip" the JPEG writer adds an EXIF block of its own (Orientation 1 in it).
  rgb.write_to_file((file.string() + (orientation == 0 ? "[strip]" : "")).c_str());
}

void write_photo_like_image(const std::filesystem::path& file, int width, int height) {
  services::importer::ensure_vips_started();
  using vips::VImage;
  // Sine waves of different frequencies per band give smooth areas with detail, which
  // compresses like a photograph rather than like noise.
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0];
  VImage y = xy[1];
  // The factors keep each band inside a byte (red 8 to 248, green 20 to 220, blue 20 to 200), so
  // the cast below clips nothing.
  VImage r = ((x * 0.013).sin() + (y * 0.007).cos()) * 60 + 128;
  VImage g = ((x * 0.004 + y * 0.009).sin()) * 100 + 120;
  VImage b = ((x * 0.021).cos() * (y * 0.017).sin()) * 90 + 110;
  VImage rgb = r.bandjoin(g)
                   .bandjoin(b)
                   .cast(VIPS_FORMAT_UCHAR)
                   .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  rgb.write_to_file(file.c_str());
}

void write_profiled_photo(const std::filesystem::path& file, int width, int height) {
  // A temporary neighbour of the result: photo.jpg goes through .plain-photo.png, which is removed
  // at the end.
  const std::filesystem::path plain = file.parent_path() / (".plain-" + file.stem().string() + ".png");
  write_photo_like_image(plain, width, height);
  {
    // Metadata may be set only on an image that is not shared, and copy_memory gives one with its
    // pixels in memory. The scope drops it before the temporary file is removed.
    vips::VImage image = vips::VImage::new_from_file(plain.c_str()).copy_memory();
    VipsBlob* profile = vips::VImage::profile_load("srgb");
    std::size_t length = 0;
    const void* data = vips_blob_get(profile, &length);
    // Copies the profile bytes, so the blob can be released before the image is written.
    vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, data, length);
    vips_area_unref(VIPS_AREA(profile));
    image.write_to_file(file.c_str());
  }
  std::filesystem::remove(plain);
}

// The ASSERT checks leave only this function; the calling test goes on unless it checks for a
// fatal failure itself.
void exiftool_write(const std::filesystem::path& file, const std::vector<std::string>& args) {
  // Without -overwrite_original exiftool would leave a backup copy beside the picture, one more
  // file in a folder under test.
  std::vector<std::string> all = {"-q", "-overwrite_original"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(file.string());
  platform::ProcessOptions options;
  options.stderr_mode = platform::OutputMode::Capture;
  const auto run = platform::run_process("exiftool", all, options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->succeeded()) << run->stderr_bytes;
}

nlohmann::json exiftool_tags(const std::filesystem::path& file) {
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Capture;
  // Asks for JSON with numeric values, repeated tags kept and the group in each key, so an
  // orientation reads as "IFD0:Orientation": 6.
  const auto run = platform::run_process("exiftool", {"-j", "-n", "-a", "-G1", file.string()},
                                         options);
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "exiftool cannot read " << file;
    return nlohmann::json::object();
  }
  // Parsing without exceptions gives a discarded value for bad JSON, which is no array and so
  // fails the next check.
  const auto all = nlohmann::json::parse(run->stdout_bytes, nullptr, false);
  if (!all.is_array() || all.empty()) {
    ADD_FAILURE() << "exiftool gave no tags for " << file;
    return nlohmann::json::object();
  }
  // exiftool answers with an array of one object per file, and one file was asked for.
  return all[0];
}

// The length counts only the data, while the CRC covers type and data. 26 bytes of data make a
// chunk of 38: 4 for the length, 4 for the type, 26, and 4 for the CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string typed = std::string(type) + std::string(data);
  return big_endian(static_cast<std::uint32_t>(data.size())) + typed + big_endian(crc32(typed));
}

std::string with_png_chunks(const std::string& png, const std::vector<std::string>& chunks) {
  // Signature, then IHDR's length, type, 13 data bytes and CRC: 33 bytes. PNG requires IHDR first,
  // so new chunks go right behind it, ahead of the pixel data.
  constexpr std::size_t kAfterIhdr = 8 + 4 + 4 + 13 + 4;
  std::string out = png.substr(0, kAfterIhdr);
  for (const auto& c : chunks) out += c;
  return out + png.substr(kAfterIhdr);
}

namespace {

std::string with_png_chunks_at_end(const std::string& png, const std::vector<std::string>& chunks) {
  // IEND has no data, so it is 12 bytes: length, type and CRC. The file must end with it for the
  // new chunks to land between pixel data and end.
  constexpr std::size_t kIend = 12;
  std::string out = png.substr(0, png.size() - kIend);
  for (const auto& c : chunks) out += c;
  return out + png.substr(png.size() - kIend);
}

std::string exif_orientation_block(int orientation) {
  // "II", 42, the directory at offset 8: one entry (tag 274, SHORT, count 1, the value), then
  // no next directory.
  std::string block("II\x2A\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  // The value field is 4 bytes wide and a little-endian SHORT fills it from the left, so 6 is
  // stored as 06 00 00 00. The whole block is 26 bytes.
  block += static_cast<char>(orientation);
  block += std::string(3, '\0');
  return block + std::string(4, '\0');
}

std::string with_app1_after_frame(const std::string& jpeg, const std::string& exif) {
  // The length counts its own two bytes but not the marker: 32 bytes of EXIF give 34, written as
  // 00 22.
  const auto length = static_cast<std::uint32_t>(exif.size() + 2);
  const std::string segment = std::string("\xFF\xE1") + static_cast<char>(length >> 8) +
                              static_cast<char>(length & 0xFF) + exif;
  // Segments after the start of image: marker, then a big-endian length that counts itself.
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t size =
        (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    // Compressed data follows the scan header, where stepping by segment length no longer works.
    if (marker == 0xDA) break;
    // Baseline, extended and progressive frame headers. With a stated size of 17, the new segment
    // goes in 19 bytes after the marker's start, as the size leaves out the marker.
    if (marker >= 0xC0 && marker <= 0xC2) {
      return jpeg.substr(0, at + 2 + size) + segment + jpeg.substr(at + 2 + size);
    }
    at += 2 + size;
  }
  ADD_FAILURE() << "no frame header before the scan";
  return jpeg;
}

}  // namespace

std::vector<OrientationPlacement> write_orientation_placements(
    const std::filesystem::path& folder) {
  // Orientation 0 keeps the writers from adding an EXIF block, so the spliced one is the only one.
  // These two names are overwritten and removed, so `folder` must hold no such files of its own.
  write_sided_image(folder / "plain.png", 40, 30, 0);
  write_sided_image(folder / "plain.jpg", 40, 30, 0);
  const std::string png = read_file(folder / "plain.png");
  const std::string jpeg = read_file(folder / "plain.jpg");
  std::filesystem::remove(folder / "plain.png");
  std::filesystem::remove(folder / "plain.jpg");
  const std::string bare = exif_orientation_block(6);
  // JPEG expects this six-byte prefix before the EXIF data, while a PNG eXIf chunk starts directly
  // with the "II" block.
  const std::string marked = std::string("Exif\0\0", 6) + bare;
  const std::pair<OrientationPlacement, std::string> files[] = {
      {{"before_data.png", true}, with_png_chunks(png, {png_chunk("eXIf", bare)})},
      {{"marked.png", false}, with_png_chunks(png, {png_chunk("eXIf", marked)})},
      {{"after_data.png", false}, with_png_chunks_at_end(png, {png_chunk("eXIf", bare)})},
      {{"after_frame.jpg", true}, with_app1_after_frame(jpeg, marked)},
  };
  std::vector<OrientationPlacement> out;
  for (const auto& [placement, bytes] : files) {
    write_file(folder / placement.name, bytes);
    out.push_back(placement);
  }
  return out;
}

// Opens the file again on each call, so it must still exist, and (x, y) must lie inside the
// picture. The result has one value per band.
std::vector<double> DecodedImage::pixel(int x, int y) const {
  auto image = vips::VImage::new_from_file(file.c_str());
  return image.getpoint(x, y);
}

DecodedImage read_image(const std::filesystem::path& file) {
  services::importer::ensure_vips_started();
  DecodedImage out;
  try {
    auto image = vips::VImage::new_from_file(file.c_str());
    out.width = image.width();
    out.height = image.height();
    out.bands = image.bands();
    out.loader = image.get_string("vips-loader");
    // Set last, so a picture that could not be opened leaves `file` empty.
    out.file = file;
  } catch (const vips::VError& e) {
    ADD_FAILURE() << "cannot decode " << file << ": " << e.what();
  }
  return out;
}

// Gives two letters, top middle then left middle. A plain picture from write_sided_image gives
// "gr"; shown turned by orientation 6 it gives "rg".
std::string shown_sides(const std::filesystem::path& file) {
  const DecodedImage image = read_image(file);
  const auto colour = [&](int x, int y) {
    const auto px = image.pixel(x, y);
    if (px.size() < 3) return '?';
    // On a tie the first band wins, so grey and black read as 'r'.
    const auto strongest = std::max_element(px.begin(), px.begin() + 3) - px.begin();
    return "rgb"[strongest];
  };
  // Steps in from the edge as the picture grows: 40x30 samples at (20, 1) and (1, 15), 400x300 at
  // 7 pixels from the edge.
  const int in = std::max(1, std::min(image.width, image.height) / 40);
  return {colour(image.width / 2, in), colour(in, image.height / 2)};
}

// Looks at every fourth pixel of every fourth row. A 40x30 PNG from write_sided_image gives 80
// samples, 64 of them green, so 0.8. A picture that fails to decode counts as a single colour,
// 1.0.
double dominant_colour_share(const std::filesystem::path& file) {
  services::importer::ensure_vips_started();
  try {
    auto image = vips::VImage::new_from_file(file.c_str()).cast(VIPS_FORMAT_UCHAR);
    const int bands = image.bands();
    std::size_t size = 0;
    void* raw = image.write_to_memory(&size);
    const auto* pixels = static_cast<const unsigned char*>(raw);
    std::map<std::uint32_t, int> counts;
    int total = 0, best = 0;
    for (int y = 0; y < image.height(); y += 4) {
      for (int x = 0; x < image.width(); x += 4) {
        const unsigned char* p = pixels + (std::size_t(y) * image.width() + x) * bands;
        std::uint32_t key = 0;
        // Packs up to four bands into one key, a byte each: (10, 20, 30) becomes 0x0A141E.
        for (int b = 0; b < std::min(bands, 4); ++b) key = key << 8 | p[b];
        best = std::max(best, ++counts[key]);
        ++total;
      }
    }
    // write_to_memory hands over a buffer that the caller must release with g_free.
    g_free(raw);
    return total ? static_cast<double>(best) / total : 1.0;
  } catch (const vips::VError& e) {
    ADD_FAILURE() << "cannot decode " << file << ": " << e.what();
    return 1.0;
  }
}

// A missing file gives "", the same as an empty one.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
  // Makes the missing parent folders first, as ofstream creates only the file itself.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace varnica::test
