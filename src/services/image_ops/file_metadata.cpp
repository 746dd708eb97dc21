#include "services/image_ops/file_metadata.hpp"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <mutex>

namespace varnica::services::image_ops {
namespace {

// Tags that describe how the written file lays out its pixels, its profile and XMP (which
// the writer set), or that point at other directories (which exiv2 lays out itself).
constexpr std::array<std::uint16_t, 31> kLayoutTags = {
    0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x010a, 0x0111, 0x0115, 0x0116,
    0x0117, 0x011c, 0x013d, 0x0142, 0x0143, 0x0144, 0x0145, 0x014a, 0x0152, 0x0153, 0x015b,
    0x0201, 0x0202, 0x0212, 0x02bc, 0x8773, 0x83bb, 0x8769, 0x8825, 0xa005,
};

bool carried(const Exiv2::Exifdatum& d) {
  const std::string group = d.groupName();
  // Thumbnails and sub-images describe other pictures.
  if (group != "Image" && group != "Photo" && group != "GPSInfo" && group != "Iop") return false;
  return std::find(kLayoutTags.begin(), kLayoutTags.end(), d.tag()) == kLayoutTags.end();
}

void start_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

Exiv2::Image::AutoPtr opened(const std::filesystem::path& path) {
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  // The XMP goes back as the writer left it, not re-serialised under exiv2's toolkit name.
  image->writeXmpFromPacket(true);
  return image;
}

}  // namespace

Result<void, std::string> carry_tiff_metadata(const std::filesystem::path& source,
                                              const std::filesystem::path& written) {
  start_exiv2();
  try {
    const auto from = opened(source);
    auto to = opened(written);
    Exiv2::ExifData exif = to->exifData();
    for (const auto& datum : from->exifData()) {
      if (carried(datum)) exif[datum.key()] = datum.value();
    }
    to->setExifData(exif);
    to->setIptcData(from->iptcData());
    to->writeMetadata();
  } catch (const Exiv2::AnyError& e) {
    return std::string(e.what());
  }
  return {};
}

Result<void, std::string> carry_jpeg_comment(const std::filesystem::path& source,
                                             const std::filesystem::path& written) {
  start_exiv2();
  try {
    const std::string comment = opened(source)->comment();
    if (comment.empty()) return {};
    auto to = opened(written);
    to->setComment(comment);
    to->writeMetadata();
  } catch (const Exiv2::AnyError& e) {
    return std::string(e.what());
  }
  return {};
}

}  // namespace varnica::services::image_ops
