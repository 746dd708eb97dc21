/*
 * Makes images from raw pixels, encoded bytes or a file and gives the page a rid for each, while
 * the pixels stay in the resource table. All three ways end in from_rgba, which checks the size
 * against the pixel limits and the byte count, so an image made here holds exactly width x height
 * x 4 bytes. save_png relies on that when it passes the buffer on with a row length of width x 4.
 */
#include "shell/commands/image.hpp"

#include "services/importer/image_decode.hpp"
#include "services/importer/image_header.hpp"
#include "shell/asset_scope.hpp"
#include "shell/ipc_dispatcher.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iterator>

namespace varnica::shell::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Result<std::vector<std::uint8_t>> bytes_arg(const IpcArgs& args, std::string_view key) {
  const json value = VARNICA_TRY(args.record(key));
  if (!value.is_array()) return Error::other(args.invalid(key, "expected an array of bytes"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) {
    // Fractions are refused as well as numbers out of range. The test is made on 64 bits before
    // narrowing, so 256 is refused and does not become 0.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return Error::other(args.invalid(key, "expected bytes (integers 0 to 255)"));
    bytes.push_back(static_cast<std::uint8_t>(b.get<int>()));
  }
  return bytes;
}

bool within_limits(std::uint32_t width, std::uint32_t height) {
  return services::importer::within_pixel_limits({width, height},
                                                 services::importer::pixel_limits());
}

Result<std::shared_ptr<Image>> from_rgba(std::uint32_t width, std::uint32_t height,
                                         std::vector<std::uint8_t> rgba) {
  if (width == 0 || height == 0) return Error::other("an image needs at least one pixel");
  if (!within_limits(width, height)) return Error::other("the image exceeds the pixel limits");
  // A 2 x 3 image needs 24 bytes. The product is taken in 64 bits because 65536 x 65536 would wrap
  // to 0 in 32.
  if (rgba.size() != std::uint64_t{width} * height * 4)
    return Error::other(fmt::format("{} x {} RGBA pixels take {} bytes, not {}", width, height,
                                    std::uint64_t{width} * height * 4, rgba.size()));
  return std::make_shared<Image>(width, height, std::move(rgba));
}

// A path the page may read: inside the asset scope as given and once links are followed.
Result<fs::path> readable_path(const AssetScope& readable, const std::string& text) {
  const fs::path path(text);
  if (!path.is_absolute()) return Error::other("the image path must be absolute: " + text);
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return Error::other(fmt::format("cannot read {}: {}", text, ec.message()));
  // Both forms are tested: the given path alone would let a link inside the scope lead outside it,
  // and the resolved one alone would accept a path that starts outside. The resolved path is
  // returned, so the one opened is the one tested.
  if (!readable.is_allowed(path) || !readable.is_allowed(real))
    return Error::other(text + " lies outside the folders the window may read");
  return real;
}

Result<json> image_rid(ResourceTable& table, std::shared_ptr<Image> image) {
  return json_result(json(table.add(std::move(image))));
}

}  // namespace

Result<std::shared_ptr<Image>> decode_image(std::string_view bytes) {
  const auto header = services::importer::read_image_header(bytes);
  if (!header) return Error::other("unknown or damaged image format");
  if (!within_limits(header->size.width, header->size.height) || header->chunk_past_end)
    return Error::other("the image exceeds the pixel limits");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // The loader is closed even after a failed write. `error` is then already set, and GLib does not
  // allow a set error to be passed to another call, hence the null.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!decoded) {
    const std::string why = error ? error->message : "the decoder gave no picture";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return Error::other("cannot decode the image: " + why);
  }
  // `decoded` belongs to the loader, so the copy must be made before the loader is released. The
  // copy has four channels whatever the source had; pixels without alpha become opaque.
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> rgba;
  rgba.reserve(std::size_t{width} * height * 4);
  // The stride may be longer than the pixels of a row. Copying width x 4 bytes of each, 12 for a
  // width of 3, leaves the padding out.
  for (std::uint32_t row = 0; row < height; ++row)
    rgba.insert(rgba.end(), pixels + row * stride, pixels + row * stride + width * 4);
  g_object_unref(pixbuf);
  // The limits are applied again here, this time to the size the decoder really produced, not the
  // one the header announced.
  return from_rgba(width, height, std::move(rgba));
}

Result<void> save_png(const Image& image, const fs::path& file) {
  GBytes* bytes = g_bytes_new(image.rgba().data(), image.rgba().size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width()),
      static_cast<int>(image.height()), static_cast<int>(image.width() * 4));
  // The pixbuf holds its own reference to the bytes, so this one can go before the picture is
  // saved.
  g_bytes_unref(bytes);
  // Being in the same folder, the temporary file can be renamed over `file` in one step: a failed
  // encode leaves the old file whole. "icon.png" is written as "icon.png.tmp" first.
  const fs::path temporary = file.string() + ".tmp";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string why = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return Error::io("cannot write " + file.string() + ": " + why);
  }
  std::error_code ec;
  fs::rename(temporary, file, ec);
  if (ec) return Error::io("cannot write " + file.string() + ": " + ec.message());
  return ok();
}

Result<std::shared_ptr<Image>> image_arg(const ResourceTable& table, const IpcArgs& args,
                                         std::string_view key) {
  // A null pointer is a success here and means no image; callers use it to clear an icon.
  if (!given_arg(args, key)) return std::shared_ptr<Image>();
  return table.get<Image>(VARNICA_TRY(rid_arg(args, key)));
}

Result<json> image_command(ResourceTable& table, const AssetScope& readable,
                           std::string_view command, const IpcArgs& args) {
  if (command == "new") {
    auto rgba = VARNICA_TRY(bytes_arg(args, "rgba"));
    const auto width = VARNICA_TRY(args.uint32("width"));
    const auto height = VARNICA_TRY(args.uint32("height"));
    return image_rid(table, VARNICA_TRY(from_rgba(width, height, std::move(rgba))));
  }
  if (command == "from_bytes") {
    const auto bytes = VARNICA_TRY(bytes_arg(args, "bytes"));
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return image_rid(table, VARNICA_TRY(decode_image(view)));
  }
  if (command == "from_path") {
    const fs::path path = VARNICA_TRY(readable_path(readable, VARNICA_TRY(args.text("path"))));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that could not be opened leaves the stream neither good nor at its end, and is caught
    // here before decoding.
    if (!in.good() && !in.eof()) return Error::other("cannot read " + path.string());
    return image_rid(table, VARNICA_TRY(decode_image(bytes)));
  }
  if (command == "rgba" || command == "size") {
    const auto image = VARNICA_TRY(table.get<Image>(VARNICA_TRY(rid_arg(args))));
    if (command == "size")
      return json_result(json{{"width", image->width()}, {"height", image->height()}});
    // The pixels go out as a flat array of numbers, 24 of them for a 2 x 3 image.
    return json_result(json(image->rgba()));
  }
  return Error::other(command_not_found_text(args.command()));
}

}  // namespace varnica::shell::commands
