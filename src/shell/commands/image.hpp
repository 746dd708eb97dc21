// Images the window's page makes (from RGBA pixels, encoded bytes or a file it may read) and
// reads back; menus and tray icons show them. Decoding goes through gdk-pixbuf under the
// importer's pixel limits. Main thread only, as the resource table.
#pragma once
#include "shell/commands/resources.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace varnica::shell {
class AssetScope;
}

namespace varnica::shell::commands {

// 8-bit RGBA pixels, rows top to bottom, at least one pixel.
class Image final : public Resource {
 public:
  static constexpr std::string_view kKindName = "image";
  Image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}
  std::string_view kind_name() const override { return kKindName; }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }

 private:
  std::uint32_t width_, height_;
  std::vector<std::uint8_t> rgba_;
};

// The picture of encoded bytes (any format gdk-pixbuf reads whose header the importer knows),
// or a readable error; a header past the pixel limits is refused before decoding.
Result<std::shared_ptr<Image>> decode_image(std::string_view bytes);

// Writes `image` as a PNG file at `file` through a sibling temporary file.
Result<void> save_png(const Image& image, const std::filesystem::path& file);

// The image under the rid at `key`; nothing when the key is absent or null.
Result<std::shared_ptr<Image>> image_arg(const ResourceTable& table, const IpcArgs& args,
                                         std::string_view key);

// One command of the image group ("new", "from_bytes", "from_path", "rgba", "size"). A path
// is read only when it and the file it resolves to lie inside the folders the window may load
// from (the asset scope).
Result<nlohmann::json> image_command(ResourceTable& table, const AssetScope& readable,
                                     std::string_view command, const IpcArgs& args);

}  // namespace varnica::shell::commands
