/*
 * Covers what is learned about a media file before it is imported: whether its name is accepted,
 * its content hashes, its times as text, and its size in pixels. Two of the three hashes read only
 * samples of a larger file, and the tests find their exact edges by changing one byte at a time.
 * The pixel size comes from the file's header and is then turned as the Exif orientation asks. The
 * orientation tests use written images of several formats, then JPEGs built byte by byte for the
 * odd cases.
 */
#include "services/importer/file_identity.hpp"

#include "services/importer/image_header.hpp"
#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::services::importer {
namespace {

using namespace std::chrono;
using test::TempDir;

TEST(Extensions, SupportedListKeepsItsOrder) {
  EXPECT_EQ(supported_extensions(),
            (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif",
                                      "webm", "mp4", "mov", "avi", "mkv"}));
}

TEST(Extensions, VideoAndImportableByName) {
  struct Case {
    const char* path;
    bool video;
    bool importable;
  };
  // A still with a second dot in its name is refused, as clip.mp4.jpg and IMG.2024.PNG show, while
  // videos such as a.b.webm are accepted. A leading dot does not start an extension, so .mp4 has
  // none.
  const Case cases[] = {
      {"/m/Movie.MKV", true, true},
      {"/m/notes.txt", false, false},
      {"/m/README", false, false},
      {"/m/.mp4", false, false},
      {"/m/cover.jpg", false, true},
      {"/m/clip.mp4.jpg", false, false},
      {"/m/IMG.2024.PNG", false, false},
      {"/m/a.b.webm", true, true},
      {"/m/a.b.mkv", true, true},
      {"/m/photo.Jpeg", false, true},
      {"/m/..", false, false},
      {"/", false, false},
      {"/m/clip.M\xE2\x84\xAAV", true, true},  // KELVIN SIGN lower-cases to "k"
      {"/m/bad\xFF.png", false, true},         // a name that is not text never counts as dotted
      {"/m/x.p\xFFng", false, false},          // nor does an extension that is not text match
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_video_file(c.path), c.video) << c.path;
    EXPECT_EQ(is_importable_file(c.path), c.importable) << c.path;
  }
}

TEST(Extensions, LowercaseExtension) {
  EXPECT_EQ(lowercase_extension("/a/b.PNG"), "png");
  EXPECT_EQ(lowercase_extension("/a/b.ÄVI"), "ävi");
  // A trailing dot gives an empty extension, which differs from having none: a name without a dot,
  // or with only a leading one, gives no value.
  EXPECT_EQ(lowercase_extension("/a/b."), "");
  EXPECT_EQ(lowercase_extension("/a/.hidden"), std::nullopt);
  EXPECT_EQ(lowercase_extension("/a/noext"), std::nullopt);
}

// The two sampled hashes agree on these tiny files, but the whole-file hash differs even for empty
// content, so the two kinds must not be compared with each other.
TEST(FileHash, KnownDigests) {
  TempDir dir;
  const auto empty = dir.write("empty", "");
  const auto abc = dir.write("abc", "abc");
  EXPECT_EQ(compute_file_hash(empty).value(), "34c96acdcadb1bbb");
  EXPECT_EQ(compute_perceptual_hash(empty), "34c96acdcadb1bbb");
  EXPECT_EQ(hash_whole_file(empty).value(), "ef46db3751d8e999");
  EXPECT_EQ(compute_file_hash(abc).value(), "f0545d02a5246fe5");
  EXPECT_EQ(compute_perceptual_hash(abc), "f0545d02a5246fe5");
  EXPECT_EQ(hash_whole_file(abc).value(), "44bc2cf5ad770999");
}

// Two files of `size` bytes that differ only in the byte at `offset`: equal hashes show
// that the byte is never read.
struct SampledPair {
  std::size_t size;
  std::size_t offset;
  bool file_hash_sees_it;
  bool perceptual_hash_sees_it;
};

TEST(FileHash, SampleBoundaries) {
  // The file hash reads the first 65,536 bytes and, above 131,072 bytes, also the last 65,536. At
  // 131,073 bytes the tail starts at 65,537, so byte 65,536 is skipped. The perceptual hash reads
  // three samples of 16,384 bytes once a file exceeds 49,152 bytes. At 49,153 bytes they start at
  // 0, 16,384 and 32,769, so byte 32,768 is skipped.
  const SampledPair cases[] = {
      {131072, 65535, true, true},     // last byte of the head
      {131072, 65536, false, true},    // 128 KiB: the head alone
      {131072, 131071, false, true},   // the sampled hash's tail covers it
      {131073, 65536, false, true},    // never read by the file hash
      {131073, 65537, true, true},     // first byte of the tail
      {200000, 120000, false, false},  // between the samples of both
      {49152, 30000, true, true},      // 48 KiB are hashed whole
      {49153, 16383, true, true},      // end of the first sample
      {49153, 32767, true, true},      // end of the middle sample (from 16,384)
      {49153, 32768, true, false},     // between the middle and the last sample
      {49153, 32769, true, true},      // start of the last sample
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string bytes(c.size, 'x');
    const auto a = dir.write("a", bytes);
    bytes[c.offset] = 'y';
    const auto b = dir.write("b", bytes);
    const std::string label = std::to_string(c.size) + "@" + std::to_string(c.offset);
    EXPECT_EQ(compute_file_hash(a).value() != compute_file_hash(b).value(), c.file_hash_sees_it)
        << label;
    EXPECT_EQ(*compute_perceptual_hash(a) != *compute_perceptual_hash(b), c.perceptual_hash_sees_it)
        << label;
    // This hash reads every byte, so it tells apart even the pairs that both sampled hashes take
    // for equal.
    EXPECT_NE(hash_whole_file(a).value(), hash_whole_file(b).value()) << label;
  }
}

TEST(FileHash, MissingFile) {
  TempDir dir;
  const auto r = compute_file_hash(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // The perceptual hash reports a failure as an empty optional, without the error kind that the
  // file hash carries.
  EXPECT_EQ(compute_perceptual_hash(dir / "missing"), std::nullopt);
  EXPECT_FALSE(hash_whole_file(dir / "missing"));
}

TEST(FileTimes, Rfc3339Text) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(file_time_to_rfc3339(epoch), "1970-01-01T00:00:00+00:00");
  // The epoch itself is accepted, but a time just before it has no text.
  EXPECT_EQ(file_time_to_rfc3339(epoch - nanoseconds(100)), std::nullopt);
  const auto t = sys_days{2024y / 1 / 2} + hours(3) + minutes(4) + seconds(5);
  // The fraction takes three, six or nine digits, the fewest that lose nothing: 500 ms gives .500,
  // 1 µs gives .000001, and 1,234,500 ns needs all nine.
  EXPECT_EQ(file_time_to_rfc3339(t + milliseconds(500)), "2024-01-02T03:04:05.500+00:00");
  EXPECT_EQ(file_time_to_rfc3339(t + microseconds(1)), "2024-01-02T03:04:05.000001+00:00");
  EXPECT_EQ(file_time_to_rfc3339(t + nanoseconds(1234500)), "2024-01-02T03:04:05.001234500+00:00");
}

TEST(FileTimes, CreationFallsBackToModification) {
  FileStat st;
  st.modified = sys_days{2024y / 5 / 6};
  EXPECT_EQ(file_times_rfc3339(st).created, "2024-05-06T00:00:00+00:00");
  // A creation time before 1970 has no text form, so it is treated like a missing one and the
  // modification time is used.
  st.created = system_clock::time_point{} - seconds(1);  // before 1970
  EXPECT_EQ(file_times_rfc3339(st).created, "2024-05-06T00:00:00+00:00");
  st.created = sys_days{2020y / 1 / 1};
  EXPECT_EQ(file_times_rfc3339(st).created, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(file_times_rfc3339(st).modified, "2024-05-06T00:00:00+00:00");
}

TEST(FileStat, ReadsSizeKindAndTimes) {
  TempDir dir;
  const auto f = dir.write("f.bin", "12345");
  const auto st = stat_file(f).value();
  EXPECT_EQ(st.size, 5u);
  EXPECT_TRUE(st.is_regular);
  // A directory can be read without an error, so callers that need a file must check `is_regular`
  // as well.
  EXPECT_FALSE(stat_file(dir.path()).value().is_regular);
  EXPECT_FALSE(stat_file(dir / "missing"));
}

TEST(MediaDimensions, ImagesFromTheirHeaderAndFailuresGiveNothing) {
  TempDir dir;
  test::write_solid_image(dir / "a.png", 37, 21, {1, 2, 3});
  test::write_solid_image(dir / "b.jpg", 64, 48, {9, 9, 9});
  EXPECT_EQ(media_dimensions(dir / "a.png"), (Dimensions{37, 21}));
  EXPECT_EQ(media_dimensions(dir / "b.jpg"), (Dimensions{64, 48}));
  // A matching extension is not enough: the content must have a readable header, or there are no
  // dimensions.
  EXPECT_EQ(media_dimensions(dir.write("text.png", "just text")), std::nullopt);
  EXPECT_EQ(media_dimensions(dir.write("broken.mp4", "not a video")), std::nullopt);
  EXPECT_EQ(media_dimensions(dir / "missing.png"), std::nullopt);
}

TEST(MediaDimensions, ImagesAreSizedAsTheirExifOrientationShowsThem) {
  TempDir dir;
  // 0: no tag. 5 to 8 turn the picture a quarter; 2 to 4 mirror or turn it half.
  for (const char* ext : {".jpg", ".png", ".webp", ".tif"}) {
    for (int orientation : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
      SCOPED_TRACE(std::string(ext) + " orientation " + std::to_string(orientation));
      const auto file = dir / ("o" + std::to_string(orientation) + ext);
      test::write_sided_image(file, 60, 40, orientation);
      const auto header = read_image_header(file);
      ASSERT_TRUE(header);
      // The header keeps the stored size whatever the orientation, and only `media_dimensions`
      // swaps the sides. With orientation 6 the header says 60 x 40 and the result is 40 x 60.
      EXPECT_EQ(header->size, (Dimensions{60, 40}));
      EXPECT_EQ(header->orientation, orientation == 0 ? 1 : orientation);
      EXPECT_EQ(media_dimensions(file),
                orientation >= 5 ? (Dimensions{40, 60}) : (Dimensions{60, 40}));
    }
  }
}

// A JPEG of segments made by hand: SOI, the given segments, then a frame header of 60 x 40.
std::string jpeg_with(const std::vector<std::string>& segments) {
  std::string out = "\xFF\xD8";
  for (const auto& s : segments) out += s;
  // The explicit length of 13 keeps the zero bytes, which would otherwise end the string. The
  // frame header puts height before width: 0x0028 is 40, 0x003C is 60.
  return out + std::string("\xFF\xC0\x00\x0B\x08\x00\x28\x00\x3C\x01\x01\x11\x00", 13) +
         "\xFF\xD9";
}

std::string be16(std::uint32_t v) {
  // The high byte comes first, and bits above the lowest 16 are dropped.
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An APP1 segment: `mark`, then a big-endian TIFF structure whose first directory (at
// `ifd_offset`) holds one SHORT entry.
std::string app1(std::string_view mark, std::uint32_t tag, std::uint32_t value,
                 std::uint32_t ifd_offset = 8) {
  // TIFF's 32-bit fields are written as two halves, with the high half zero. The default offset of
  // 8 points just past the 8-byte header, where the directory really is. A SHORT fills only the
  // first half of its 4-byte value field, so `value` comes before the zero padding. The last four
  // zeros say that no other directory follows.
  std::string tiff = std::string("MM\x00\x2A", 4) + be16(0) + be16(ifd_offset) + be16(1) +
                     be16(tag) + be16(3) + be16(0) + be16(1) + be16(value) + be16(0) +
                     std::string(4, '\0');
  const std::string body = std::string(mark) + tiff;
  // The segment length counts its own two bytes but not the marker. With the six-byte Exif mark
  // and 26 bytes of TIFF it is 34.
  return "\xFF\xE1" + be16(static_cast<std::uint32_t>(body.size() + 2)) + body;
}

TEST(ImageHeader, TheFirstExifSegmentOfAJpegGivesTheOrientation) {
  // The length is given so that both closing zero bytes are kept as part of the mark.
  const std::string exif("Exif\0\0", 6);
  const struct {
    const char* name;
    std::string bytes;
    std::uint16_t orientation;
  } cases[] = {
      {"none", jpeg_with({}), 1},
      {"exif", jpeg_with({app1(exif, 274, 6)}), 6},
      {"first of two", jpeg_with({app1(exif, 274, 8), app1(exif, 274, 6)}), 8},
      {"after another APP1", jpeg_with({app1("http://ns.adobe.com/xap/1.0/", 274, 3),
                                        app1(exif, 274, 5)}),
       5},
      {"another tag", jpeg_with({app1(exif, 275, 6)}), 1},
      {"out of range", jpeg_with({app1(exif, 274, 9)}), 1},
      {"directory past the segment", jpeg_with({app1(exif, 274, 6, 0xF000)}), 1},
  };
  // Damaged or foreign Exif data must not fail the read: the orientation falls back to 1 and the
  // size is still found.
  for (const auto& c : cases) {
    // The explicit view selects the overload that reads bytes from memory, where the earlier test
    // passed a path.
    const auto header = read_image_header(std::string_view(c.bytes));
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->size, (Dimensions{60, 40})) << c.name;
    EXPECT_EQ(header->orientation, c.orientation) << c.name;
  }
}

}  // namespace
}  // namespace varnica::services::importer
