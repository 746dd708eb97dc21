#include "shell/desktop/window_impl.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace varnica::shell {

using namespace desktop;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path window_state_path() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
    return fs::path(c) / "varnica" / ".window-state.json";
  if (const char* h = std::getenv("HOME"); h && *h)
    return fs::path(h) / ".config" / "varnica" / ".window-state.json";
  return ".window-state.json";
}

namespace desktop {

Result<void> DesktopWindow::save_state() {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  const json state = {{"x", x},
                      {"y", y},
                      {"width", width},
                      {"height", height},
                      {"maximized", static_cast<bool>(gtk_window_is_maximized(window_))}};
  const fs::path file = window_state_path();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::trunc);
  out << state.dump();
  if (!out) return Error::io("cannot write " + file.string());
  return ok();
}

}  // namespace desktop

void DesktopShell::Impl::change_maximized(bool maximized, WebKitScriptMessageReply* reply) {
  if (static_cast<bool>(gtk_window_is_maximized(window)) == maximized) {
    answer(reply, IpcAnswer::success(nullptr));
    return;
  }
  state_waits.push_back({maximized, reply});
  if (maximized)
    gtk_window_maximize(window);
  else
    gtk_window_unmaximize(window);
  g_timeout_add_seconds(
      1,
      +[](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->settle_state_waits(std::nullopt);
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopShell::Impl::settle_state_waits(std::optional<bool> maximized) {
  std::erase_if(state_waits, [&](const StateWait& w) {
    if (maximized && w.maximized != *maximized) return false;
    answer(w.reply, IpcAnswer::success(nullptr));
    return true;
  });
}

void DesktopShell::Impl::notify_resized() {
  if (resize_pending) return;
  resize_pending = true;
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        impl->resize_pending = false;
        (void)impl->self->emit("window-resized", "null");
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopShell::Impl::forget_press() {
  if (press) gdk_event_free(press);
  press = nullptr;
}

std::optional<json> DesktopShell::Impl::window_query(std::string_view command) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* surface = gtk_widget_get_window(widget);
  const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(widget);
  const auto monitor_json = [](GdkMonitor* m) -> json {
    if (!m) return nullptr;
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    const int f = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", {{"x", r.x * f}, {"y", r.y * f}}},
            {"size", {{"width", r.width * f}, {"height", r.height * f}}},
            {"scaleFactor", f}};
  };
  GdkDisplay* display = gtk_widget_get_display(widget);
  int x = 0, y = 0, width = 0, height = 0;
  if (command == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(window));
  if (command == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (command == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (command == "is_always_on_top") return (state & GDK_WINDOW_STATE_ABOVE) != 0;
  if (command == "is_focused") return static_cast<bool>(gtk_window_is_active(window));
  if (command == "is_visible") return static_cast<bool>(gtk_widget_get_visible(widget));
  if (command == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(window));
  if (command == "is_resizable") return static_cast<bool>(gtk_window_get_resizable(window));
  if (command == "is_enabled") return static_cast<bool>(gtk_widget_get_sensitive(widget));
  if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable")
    return true;
  if (command == "title") return std::string(gtk_window_get_title(window));
  if (command == "scale_factor") return static_cast<double>(scale);
  if (command == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  }
  if (command == "inner_size" || command == "outer_size") {
    gtk_window_get_size(window, &width, &height);
    return json{{"width", width * scale}, {"height", height * scale}};
  }
  if (command == "inner_position" || command == "outer_position") {
    gtk_window_get_position(window, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (command == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (command == "current_monitor")
    return surface ? monitor_json(gdk_display_get_monitor_at_window(display, surface)) : nullptr;
  if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (command == "available_monitors") {
    json all = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return all;
  }
  if (command == "get_all_windows") return json::array({std::string(kMainWindowLabel)});
  return std::nullopt;
}

void DesktopShell::Impl::start_dragging() {
  if (!press) return;
  const GdkEventButton& b = press->button;
  gtk_window_begin_move_drag(window, static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                             static_cast<gint>(b.y_root), b.time);
  forget_press();
}

Result<void> DesktopShell::Impl::start_resize_dragging(std::string_view direction) {
  static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}};
  const auto found = std::find_if(std::begin(kEdges), std::end(kEdges),
                                  [&](const auto& e) { return e.first == direction; });
  if (found == std::end(kEdges))
    return Error::other("unknown resize direction `" + std::string(direction) + "`");
  if (!press) return ok();
  const GdkEventButton& b = press->button;
  gtk_window_begin_resize_drag(window, found->second, static_cast<gint>(b.button),
                               static_cast<gint>(b.x_root), static_cast<gint>(b.y_root), b.time);
  forget_press();
  return ok();
}

void DesktopShell::Impl::restore_window_state() {
  std::ifstream in(window_state_path());
  if (!in) return;
  const json state = json::parse(in, nullptr, false);
  if (!state.is_object()) return;
  const int width = state.value("width", 0), height = state.value("height", 0);
  const int x = state.value("x", -1), y = state.value("y", -1);
  if (width < kMinWidth || height < kMinHeight) return;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const bool on_screen = x >= area.x && y >= area.y && x + width <= area.x + area.width &&
                         y + height <= area.y + area.height;
  if (!on_screen) return;
  gtk_window_set_default_size(window, width, height);
  gtk_window_move(window, x, y);
  if (state.value("maximized", false)) gtk_window_maximize(window);
}

}  // namespace varnica::shell
