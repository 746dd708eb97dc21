// The window's commands that reach desktop facilities a browser page lacks: a picture copied
// to the clipboard as a bitmap, a file shown in the file manager, and the image context-menu
// hook. They block (network, decoding, programs); call them off the main thread.
#pragma once
#include "core/result.hpp"
#include "services/viewer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace varnica::db {
class LibraryRegistry;
}

namespace varnica::shell {
class Shell;
}

namespace varnica::shell::commands {

struct ClipboardLimits {
  std::chrono::milliseconds time_limit{30000};
  std::size_t max_bytes = std::size_t{100} << 20;
};

// Decodes an encoded picture by its leading bytes under the importer's pixel limits and puts
// it on the clipboard as RGBA; fails with "Failed to decode image for clipboard: ..." or
// "Failed to write image to clipboard: ...".
Result<void> put_image_on_clipboard(Shell& shell, const std::string& bytes);

// Fetches `image_url` (http or https only), decodes it by its leading bytes under the
// importer's pixel limits and puts it on the clipboard as RGBA. {"success", "error"?}; fails
// with "Failed to fetch image: ..." or "Failed to read image data: ...".
Result<nlohmann::ordered_json> copy_image_to_clipboard(Shell& shell, const std::string& image_url,
                                                       ClipboardLimits limits = {});

// Shows a regular file that lies inside a watched directory in the file manager; fails with
// the watched-path check's text or the system's text.
Result<void> show_in_folder(const db::LibraryRegistry& libraries, const services::Viewer& viewer,
                            const std::string& path);

// The options' shape: an object of optional imageUrl (text), filePath (text) and isVideo
// (boolean), or an array of exactly those three; the reader's text of the fault otherwise.
std::optional<std::string> context_menu_options_fault(const nlohmann::json& options);
// Only logs: the page draws its own context menu.
void show_image_context_menu();

}  // namespace varnica::shell::commands
