/*
 * Carries out the desktop requests of the window's page. A picture address is fetched into memory
 * under a time and a size limit, checked by its header, decoded to RGBA with libvips and handed to
 * the shell's clipboard. A file path goes through the watched-path check and a file-type check
 * before the file manager is asked to show it. The context-menu part merely checks the shape of
 * its options and logs the request.
 */
#include "shell/commands/desktop.hpp"

#include "core/log.hpp"
#include "db/library.hpp"
#include "platform/desktop_open.hpp"
#include "playback/watched_path.hpp"
#include "services/http_client.hpp"
#include "services/importer/image_decode.hpp"
#include "services/importer/image_header.hpp"
#include "services/importer/vips_runtime.hpp"
#include "shell/ipc.hpp"
#include "shell/shell.hpp"

#include <sys/stat.h>
#include <vips/vips8>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kDesktopCommandsLogTarget = "varnica_lib::commands";

bool is_http_address(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// The picture as 8-bit RGBA, or the decoder's text.
Result<std::vector<std::uint8_t>> to_rgba(const std::string& bytes, int& width, int& height) {
  // Comes before any other libvips call here, since the library must be initialised before it is
  // used.
  services::importer::ensure_vips_started();
  try {
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    // Brings grey or CMYK pictures to three colour bands on the 0 to 255 scale. It has to precede
    // the alpha step, where 255 means opaque on that scale only.
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (!image.has_alpha()) image = image.bandjoin_const({255});
    image = image.cast(VIPS_FORMAT_UCHAR);
    width = image.width();
    height = image.height();
    std::size_t size = 0;
    // libvips works lazily, so damaged pixel data may first show up here as a VError; the call
    // therefore belongs inside the try. The buffer is the caller's to release with g_free, hence
    // the copy into the vector. A 2 by 3 picture yields 24 bytes.
    void* memory = image.write_to_memory(&size);
    std::vector<std::uint8_t> rgba(static_cast<std::uint8_t*>(memory),
                                   static_cast<std::uint8_t*>(memory) + size);
    g_free(memory);
    return rgba;
  } catch (const vips::VError& e) {
    return Error::other(e.what());
  }
}

}  // namespace

Result<void> put_image_on_clipboard(Shell& shell, const std::string& bytes) {
  const auto header = services::importer::read_image_header(std::string_view(bytes));
  if (!header) return Error::other("Failed to decode image for clipboard: unknown image format");
  // The size comes from the header, so an oversized picture is refused before its pixels are
  // decoded.
  if (!services::importer::within_pixel_limits(header->size, services::importer::pixel_limits()))
    return Error::other("Failed to decode image for clipboard: the image exceeds the pixel limits");
  int width = 0, height = 0;
  auto rgba = to_rgba(bytes, width, height);
  if (!rgba) return Error::other("Failed to decode image for clipboard: " + rgba.error().message);
  auto written = shell.write_clipboard_image(static_cast<std::uint32_t>(width),
                                             static_cast<std::uint32_t>(height), std::move(*rgba));
  if (!written) return Error::other("Failed to write image to clipboard: " + written.error().message);
  return ok();
}

Result<ordered_json> copy_image_to_clipboard(Shell& shell, const std::string& image_url,
                                             ClipboardLimits limits) {
  if (!is_http_address(image_url))
    return Error::other("Failed to fetch image: the address must be an http or https URL");
  services::OutgoingRequest request;
  request.url = image_url;
  request.timeout = limits.time_limit;
  const services::HttpClient client;
  auto opened = client.open(request);
  if (!opened) return Error::other("Failed to fetch image: " + opened.error().message);
  // Refers into what `opened` holds, so `opened` must outlive the reading loop below.
  auto& response = **opened;
  const int status = response.head().status;
  if (status < 200 || status > 299)
    return shell::failed_answer("HTTP error: " + services::status_with_reason(status));

  std::string bytes;
  while (auto chunk = response.next_chunk()) {
    // Checked before appending, so `bytes` never grows past the limit. A body of exactly max_bytes
    // passes; one byte more ends the transfer.
    if (bytes.size() + chunk->size() > limits.max_bytes) {
      response.abort();
      return Error::other("Failed to read image data: the image is larger than " +
                          std::to_string(limits.max_bytes) + " bytes");
    }
    bytes += *chunk;
  }

  // A failure here, like a bad HTTP status, is returned through failed_answer, while fetch and
  // size failures are returned as an Error.
  if (auto put = put_image_on_clipboard(shell, bytes); !put)
    return shell::failed_answer(put.error().message);
  return shell::json_result(ordered_json{{"success", true}});
}

Result<void> show_in_folder(const db::LibraryRegistry& libraries, const services::Viewer& viewer,
                            const std::string& path) {
  auto checked = playback::validate_watched_path(libraries, viewer, path);
  if (!checked) return Error::other(checked.error().message());
  struct stat st {};
  // stat follows links, so a link is judged by the file it points to. Folders, devices and missing
  // files all get the same text.
  if (::stat(checked->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error::other("Path is not a regular file");
  return platform::show_file_in_file_manager(*checked);
}

std::optional<std::string> context_menu_options_fault(const json& options) {
  // The order matters: the array form matches its elements to these fields by position. The flag
  // marks the field that takes a boolean instead of a string.
  static constexpr std::array<std::pair<const char*, bool>, 3> kFields = {
      {{"imageUrl", false}, {"filePath", false}, {"isVideo", true}}};
  const auto fault = [](const json& v, bool boolean) -> std::optional<std::string> {
    if (v.is_null() || (boolean ? v.is_boolean() : v.is_string())) return std::nullopt;
    return "invalid type: " + json_kind(v) + ", expected " + (boolean ? "a boolean" : "a string");
  };
  if (options.is_array()) {
    // An array must have all three places, with null for an absent value: [null, "/a.png", false]
    // passes, ["/a.png"] does not.
    if (options.size() != 3)
      return "invalid length " + std::to_string(options.size()) + ", expected 3 elements";
    for (std::size_t i = 0; i < 3; ++i)
      if (auto f = fault(options[i], kFields[i].second)) return f;
    return std::nullopt;
  }
  if (!options.is_object())
    return "invalid type: " + json_kind(options) + ", expected struct ImageContextMenuOptions";
  // In an object, missing keys are accepted and unknown ones ignored. With several faults, the
  // first in kFields order is reported.
  for (const auto& [key, boolean] : kFields) {
    const auto it = options.find(key);
    if (it != options.end())
      if (auto f = fault(*it, boolean)) return f;
  }
  return std::nullopt;
}

void show_image_context_menu() {
  log_info(kDesktopCommandsLogTarget, "Context menu requested - frontend should handle this");
}

}  // namespace varnica::shell::commands
