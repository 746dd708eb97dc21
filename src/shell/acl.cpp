/*
 * Decides by text comparison alone what a page may ask of the shell. One test looks a plug-in
 * command up in a constant table and refuses whatever the table does not list. The two page tests
 * build on each other: the address must first lie on the loopback origin for the given port, and
 * then its first path segment must not read as "remote". No state changes between calls, so they
 * need no order or lock.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace varnica::shell {
namespace {

struct Group {
  std::string_view plugin;
  // The list does not own its elements. They last as long as kGrants because each list is
  // brace-initialised in place there; a Group filled from a shorter-lived list would dangle.
  std::initializer_list<std::string_view> commands;
};

// 112 grants, no denials.
const std::array<Group, 15> kGrants = {{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"clipboard-manager", {"write_image"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
    {"window",
     {"available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "unmaximize"}},
}};

constexpr std::string_view kPrefix = "plugin:";

}  // namespace

bool plugin_command_granted(std::string_view command) {
  if (!command.starts_with(kPrefix)) return false;
  command.remove_prefix(kPrefix.size());
  const auto bar = command.find('|');
  if (bar == std::string_view::npos) return false;
  const auto plugin = command.substr(0, bar);
  // "plugin:window|close" gives "window" and "close". Only the first bar splits, so a second one
  // stays in the name and matches no grant.
  const auto name = command.substr(bar + 1);
  for (const auto& group : kGrants) {
    // The plug-in must match as well as the name: "is_enabled" is granted under several plug-ins,
    // "close" under just two.
    if (group.plugin != plugin) continue;
    for (auto c : group.commands)
      if (c == name) return true;
  }
  return false;
}

std::string own_origin(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

bool is_own_origin_page(std::string_view page_uri, std::uint16_t port) {
  const std::string origin = own_origin(port);
  return page_uri.starts_with(origin) &&
         (page_uri.size() == origin.size() || page_uri[origin.size()] == '/');
}

bool is_app_document(std::string_view page_uri, std::uint16_t port) {
  if (!is_own_origin_page(page_uri, port)) return false;
  std::string_view path = page_uri.substr(own_origin(port).size());
  // The query and fragment are cut off first, so a slash inside them cannot pass for a path
  // segment.
  path = path.substr(0, path.find_first_of("?#"));
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // The first segment as the router could read it: empty and "." segments skipped, escapes
  // decoded, letters in either case.
  std::string segment;
  // The inner loop stops on the slash and this ++i steps over it. "//./remote/x" thus passes two
  // empty segments and "." before it stops at "remote". An address without a path leaves the
  // segment empty, which counts as an app document.
  for (std::size_t i = 0; i < path.size() && (segment.empty() || segment == "."); ++i) {
    segment.clear();
    const std::size_t end = std::min(path.find('/', i), path.size());
    for (; i < end; ++i) {
      char c = path[i];
      // Both digits must lie within this segment; an incomplete escape is kept as plain text.
      // "%52emote" decodes to "Remote" and is lower-cased to "remote".
      if (c == '%' && i + 2 < end && hex(path[i + 1]) && hex(path[i + 2])) {
        c = static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      }
      segment += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return segment != "remote";
}

}  // namespace varnica::shell
