/*
 * Carries out the page's commands on the GTK window: reading its state, moving, resizing,
 * maximizing or closing it, and saving and restoring its geometry. window_command tries
 * window_query first and acts only on names that are not questions. A maximize request that
 * changes something is parked in state_waits and answered by settle_state_waits, at the latest
 * after about a second. A drag uses up the stored button press, so one press starts at most one
 * drag. Saved geometry stays in GTK's logical pixels, while the page is given device pixels.
 */
#include "shell/desktop/window_impl.hpp"

#include <algorithm>

namespace varnica::shell {

using namespace desktop;
using nlohmann::json;

namespace desktop {

// Before the window is realized it has no GdkWindow; the state flags are then empty and fullscreen
// reads as false.
commands::WindowState window_state_of(GtkWindow* window) {
  commands::WindowState s;
  gtk_window_get_position(window, &s.x, &s.y);
  gtk_window_get_size(window, &s.width, &s.height);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
  s.maximized = gtk_window_is_maximized(window);
  s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  return s;
}

Result<void> save_window_state_of(GtkWindow* window, unsigned flags) {
  const commands::WindowState now = window_state_of(window);
  // A maximized or full-screen window keeps the size and place it goes back to.
  if (now.maximized || now.fullscreen) flags &= ~(commands::kStateSize | commands::kStatePosition);
  return commands::save_window_state(commands::window_state_path(), now, flags);
}

Result<void> DesktopWindow::save_state() {
  return save_window_state_of(window_, commands::kStateAll);
}

}  // namespace desktop

void DesktopShell::Impl::change_maximized(bool maximized, WebKitScriptMessageReply* reply) {
  // Already there: no state change would follow to settle a wait, so the answer goes out now.
  if (static_cast<bool>(gtk_window_is_maximized(window)) == maximized) {
    answer(reply, IpcAnswer::success(nullptr));
    return;
  }
  // Queued before GTK is asked, so a state change that comes at once finds the wait.
  state_waits.push_back({maximized, reply});
  if (maximized)
    gtk_window_maximize(window);
  else
    gtk_window_unmaximize(window);
  // A window manager may ignore the request. The timer then answers whatever still waits, so the
  // page's call does not hang; success therefore does not prove that the state changed.
  g_timeout_add_seconds(
      1,
      +[](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->settle_state_waits(std::nullopt);
        return G_SOURCE_REMOVE;
      },
      this);
}

// A given state settles only the waits for it: true answers those for maximizing and leaves those
// for restoring. With nullopt all of them are settled, including one queued after the calling
// timer was started.
void DesktopShell::Impl::settle_state_waits(std::optional<bool> maximized) {
  std::erase_if(state_waits, [&](const StateWait& w) {
    if (maximized && w.maximized != *maximized) return false;
    answer(w.reply, IpcAnswer::success(nullptr));
    return true;
  });
}

// Any number of size changes before the loop is next idle make one window-resized event, whose
// payload is the JSON text null.
void DesktopShell::Impl::notify_resized() {
  if (resize_pending) return;
  resize_pending = true;
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        // Cleared before the emit, so a resize during it schedules a new event instead of being
        // lost.
        impl->resize_pending = false;
        (void)impl->self->emit("window-resized", "null");
        return G_SOURCE_REMOVE;
      },
      this);
}

// press is an owned event that has to go through gdk_event_free; the null afterwards makes a
// second call harmless and tells the drag methods that there is nothing to use.
void DesktopShell::Impl::forget_press() {
  if (press) gdk_event_free(press);
  press = nullptr;
}

std::optional<IpcAnswer> DesktopShell::Impl::window_command(std::string_view name,
                                                            const json& args) {
  constexpr std::string_view kWindow = "plugin:window|";
  if (!name.starts_with(kWindow)) return std::nullopt;
  const std::string_view command = name.substr(kWindow.size());
  if (auto answered = window_query(command, args)) return IpcAnswer::success(std::move(*answered));
  // window_query has already answered this command if both coordinates were numbers, so getting
  // here means one was missing or of another type.
  if (command == "monitor_from_point")
    return IpcAnswer::failure("missing required keys x and y (numbers)");
  if (command == "minimize")
    gtk_window_iconify(window);
  else if (command == "close")
    gtk_window_close(window);
  else if (command == "start_dragging")
    start_dragging();
  else if (command == "start_resize_dragging") {
    const auto value = args.find("value");
    if (value == args.end() || !value->is_string())
      return IpcAnswer::failure("missing required key value (a resize direction)");
    if (auto started = start_resize_dragging(value->get<std::string>()); !started)
      return IpcAnswer::failure(started.error().message);
  } else {
    return std::nullopt;
  }
  return IpcAnswer::success(nullptr);
}

// Two kinds of nothing are kept apart: nullopt means the name is no question known here, or
// monitor_from_point lacks its coordinates, whereas a JSON null is a real answer, such as no
// monitor found.
std::optional<json> DesktopShell::Impl::window_query(std::string_view command, const json& args) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* surface = gtk_widget_get_window(widget);
  const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(widget);
  // GDK gives monitor geometry in logical pixels, multiplied here by that monitor's own factor:
  // 1920 by 1080 at x 1920 with factor 2 becomes 3840 by 2160 at x 3840.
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
    // Without a pointer device x and y stay 0.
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
  if (command == "monitor_from_point") {
    const auto at = [&](const char* key) {
      const auto it = args.find(key);
      return it != args.end() && it->is_number() ? std::optional<double>(it->get<double>())
                                                 : std::nullopt;
    };
    const auto px = at("x"), py = at("y");
    if (!px || !py) return std::nullopt;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      const int f = gdk_monitor_get_scale_factor(m);
      // The point is compared in device pixels, like the answers. The right and bottom edges are
      // left out, so with two screens side by side, each 1920 wide at factor 1, x 1919 falls on
      // the first and x 1920 on the second.
      if (*px >= r.x * f && *px < (r.x + r.width) * f && *py >= r.y * f &&
          *py < (r.y + r.height) * f)
        return monitor_json(m);
    }
    return nullptr;
  }
  if (command == "get_all_windows") return json::array({std::string(kMainWindowLabel)});
  return std::nullopt;
}

void DesktopShell::Impl::start_dragging() {
  if (!press) return;
  // b refers into press, so forget_press may come only after the drag has begun. GTK needs the
  // button, root position and time of the press that the drag continues.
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
  // A wrong name is an error even with no press held; a right one without a press succeeds and
  // does nothing.
  if (found == std::end(kEdges))
    return Error::other("unknown resize direction `" + std::string(direction) + "`");
  if (!press) return ok();
  const GdkEventButton& b = press->button;
  gtk_window_begin_resize_drag(window, found->second, static_cast<gint>(b.button),
                               static_cast<gint>(b.x_root), static_cast<gint>(b.y_root), b.time);
  forget_press();
  return ok();
}

void DesktopShell::Impl::apply_saved_state(unsigned flags) {
  const auto saved = commands::read_window_state(commands::window_state_path());
  if (!saved) return;
  // Size and position pass one check together, even if only one was asked for. GDK may return a
  // nearby monitor for a point that lies on none, so finding a monitor is not enough and
  // fits_on_monitor is asked as well.
  if (flags & (commands::kStateSize | commands::kStatePosition)) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor =
        display ? gdk_display_get_monitor_at_point(display, saved->x, saved->y) : nullptr;
    GdkRectangle area{};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    // A window saved on a screen that is gone, or smaller than allowed, opens as new.
    if (monitor && commands::fits_on_monitor(*saved, area.x, area.y, area.width, area.height,
                                             kMinWidth, kMinHeight)) {
      if (flags & commands::kStateSize) gtk_window_resize(window, saved->width, saved->height);
      if (flags & commands::kStatePosition) gtk_window_move(window, saved->x, saved->y);
    }
  }
  // Comes after size and position, so that the window has its normal geometry to return to when it
  // is later unmaximized.
  if (flags & commands::kStateMaximized) {
    if (saved->maximized)
      gtk_window_maximize(window);
    else
      gtk_window_unmaximize(window);
  }
  if (flags & commands::kStateFullscreen) {
    if (saved->fullscreen)
      gtk_window_fullscreen(window);
    else
      gtk_window_unfullscreen(window);
  }
  // Last, so a window that was hidden appears with its geometry and state already requested.
  if (flags & commands::kStateVisible) gtk_widget_set_visible(GTK_WIDGET(window), saved->visible);
}

std::optional<IpcAnswer> DesktopShell::Impl::window_state_command(std::string_view name,
                                                                  const json& args) {
  if (name == "plugin:window-state|filename") return IpcAnswer::success(commands::kWindowStateFile);
  if (name != "plugin:window-state|save_window_state" &&
      name != "plugin:window-state|restore_state")
    return std::nullopt;
  const auto flags = commands::window_state_flags(name, args);
  if (!flags) return IpcAnswer::failure(flags.error().message);
  if (name.ends_with("save_window_state")) {
    if (auto saved = save_window_state_of(window, *flags); !saved)
      return IpcAnswer::failure(saved.error().message);
    return IpcAnswer::success(nullptr);
  }
  // Only restoring looks at the label. Leaving it out means the main window; one that is not a
  // string throws, and plugin_call turns that into an invalid args answer.
  const std::string label = args.value("label", std::string(kMainWindowLabel));
  if (label != kMainWindowLabel) return IpcAnswer::failure("no window labelled " + label);
  apply_saved_state(*flags);
  return IpcAnswer::success(nullptr);
}

}  // namespace varnica::shell
