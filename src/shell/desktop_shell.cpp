#include "shell/desktop_shell.hpp"

#include "core/log.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_open.hpp"
#include "shell/acl.hpp"
#include "shell/commands/plugins.hpp"
#include "shell/commands/remote.hpp"
#include "shell/ipc_dispatcher.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

// Last: Xlib's macros (None, Status, ...) must not meet the headers above.
#include <gdk/gdkx.h>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLogTarget = "varnica_lib::shell::desktop";
constexpr const char* kHandlerName = "varnica";
constexpr int kWidth = 1280, kHeight = 800, kMinWidth = 800, kMinHeight = 600;

constexpr const char* kStartingPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Varnica</title></head>"
    "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#111418;color:#d8dee9;font:16px sans-serif\">Starting Varnica...</body></html>";

// The page's side of the bridge: window.__VARNICA_SHELL__ over the script message handler,
// called with the own origin. Every answer comes back as {"ok":bool,"value":...}; a failure
// rejects with its value.
constexpr const char* kBridgeScript = R"JS(((own, transparent) => {
  if (location.origin !== own || window.top !== window || window.__VARNICA_SHELL__) return;
  // What the same origin relays from another server under /remote never speaks for us.
  if (/^\/+(\.\/)*remote(\/|$)/i.test(location.pathname)) return;
  const handler = window.webkit.messageHandlers.varnica;
  const listeners = new Map();
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args })).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  Object.defineProperty(window, '__VARNICA_SHELL_EMIT__', {
    value: (event, payload) => {
      for (const h of (listeners.get(event) || []).slice()) {
        try { h(payload); } catch (e) { console.error('[ShellAPI] listener failed:', e); }
      }
    },
  });
  const listen = (event, h) => {
    const list = listeners.get(event) || [];
    list.push(h);
    listeners.set(event, list);
    return () => {
      const l = listeners.get(event) || [];
      const i = l.indexOf(h);
      if (i >= 0) l.splice(i, 1);
    };
  };
  const win = (c) => () => invoke('plugin:window|' + c, {});
  // A primary press on a drag region moves the window; a double one maximizes or restores it.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-shell-drag-region]');
    if (!region || e.target.closest('button, a, input, select, textarea')) return;
    e.preventDefault();
    invoke('plugin:window|' + (e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging'), {})
      .catch((err) => console.error('[ShellAPI] drag failed:', err));
  });
  window.__VARNICA_SHELL__ = Object.freeze({
    invoke,
    listen,
    transparentWindow: transparent,
    dialog: { open: (options) => invoke('plugin:dialog|open', { options: options || {} }) },
    openUrl: (address) => invoke('plugin:shell|open', { path: address }),
    window: {
      startDragging: win('start_dragging'),
      startResizeDragging: (direction) => invoke('plugin:window|start_resize_dragging', { value: direction }),
      onResized: (h) => listen('window-resized', h),
      minimize: win('minimize'),
      maximize: win('maximize'),
      unmaximize: win('unmaximize'),
      isMaximized: win('is_maximized'),
      close: win('close'),
    },
  });
}))JS";

bool is_http_address(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// Runs `fn` on the GTK loop.
void on_main(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

fs::path window_state_path() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
    return fs::path(c) / "varnica" / ".window-state.json";
  if (const char* h = std::getenv("HOME"); h && *h)
    return fs::path(h) / ".config" / "varnica" / ".window-state.json";
  return ".window-state.json";
}

class DesktopWindow final : public Window {
 public:
  DesktopWindow(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}
  const std::string& label() const override { return label_; }
  Result<void> show() override {
    on_main([w = window_] { gtk_widget_show_all(GTK_WIDGET(w)); });
    return ok();
  }
  Result<void> hide() override {
    on_main([w = window_] { gtk_widget_hide(GTK_WIDGET(w)); });
    return ok();
  }
  Result<void> unminimize() override {
    on_main([w = window_] { gtk_window_deiconify(w); });
    return ok();
  }
  Result<void> set_focus() override {
    on_main([w = window_] { gtk_window_present(w); });
    return ok();
  }
  Result<void> eval(std::string script) override {
    on_main([v = view_, script = std::move(script)] {
      webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
    return ok();
  }
  Result<void> save_state() override {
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

  GtkWindow* gtk() const { return window_; }

 private:
  std::string label_{kMainWindowLabel};
  GtkWindow* window_;
  WebKitWebView* view_;
};

// A drawing area stacked over the web view with an X window of its own, which mpv draws into.
class DesktopVideoSurface final : public VideoSurface {
 public:
  explicit DesktopVideoSurface(GtkWidget* area) : area_(area) {}
  Result<std::uint64_t> show() override {
    gtk_widget_show(area_);
    gtk_widget_realize(area_);
    GdkWindow* window = gtk_widget_get_window(area_);
    if (!window || !GDK_IS_X11_WINDOW(window) || !gdk_window_ensure_native(window))
      return Error::other("the video surface has no X window");
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(window));
  }
  void place(int x, int y, int width, int height, bool visible) override {
    gtk_widget_set_halign(area_, GTK_ALIGN_START);
    gtk_widget_set_valign(area_, GTK_ALIGN_START);
    gtk_widget_set_margin_start(area_, std::max(x, 0));
    gtk_widget_set_margin_top(area_, std::max(y, 0));
    gtk_widget_set_size_request(area_, std::max(width, 1), std::max(height, 1));
    gtk_widget_set_visible(area_, visible);
  }
  void hide() override {
    gtk_widget_hide(area_);
    // The next video covers the page again until it is placed.
    gtk_widget_set_halign(area_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(area_, GTK_ALIGN_FILL);
    gtk_widget_set_margin_start(area_, 0);
    gtk_widget_set_margin_top(area_, 0);
    gtk_widget_set_size_request(area_, -1, -1);
  }

 private:
  GtkWidget* area_;
};

struct DesktopShell::Impl {
  DesktopShell* self = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<DesktopWindow> main;
  std::shared_ptr<DesktopVideoSurface> video;  // on an X display only
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayModel tray;
  std::atomic<std::uint16_t> port{0};
  int exit_code = 0;
  bool automation = false;
  // Drawn with an alpha channel (a compositor runs); else opaque, and the page knows it.
  bool transparent = false;
  // The address of the document the page holds, as committed: a script's pushState changes
  // the view's address but not who wrote the document.
  std::string document;
  // The primary press still held on the page: a move or resize starts from it.
  GdkEvent* press = nullptr;
  // Maximize and restore calls answered once the window's state is what they asked for.
  struct StateWait {
    bool maximized;
    WebKitScriptMessageReply* reply;
  };
  std::vector<StateWait> state_waits;
  bool resize_pending = false;

  void answer(WebKitScriptMessageReply* reply, const IpcAnswer& a) {
    const std::string text = json{{"ok", a.ok}, {"value", json(a.value)}}.dump();
    on_main([reply, text] {
      // The page may have gone; the reply then goes nowhere.
      // One context for every reply: each new one would start a JavaScript machine.
      static JSCContext* const context = jsc_context_new();
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
    });
  }

  // One call from the page: only the main frame of exactly the own origin may call anything.
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string shown = uri ? uri : "";
    const std::string& page = document;
    char* raw = jsc_value_to_string(message);
    const json call = json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    const std::string name = call.is_object() && call.contains("cmd") && call["cmd"].is_string()
                                 ? call["cmd"].get<std::string>()
                                 : "";
    if (!is_app_document(page, port.load()) || !is_app_document(shown, port.load())) {
      log_warn(kLogTarget, "[IPC] Refused command " + name + " from " + origin_of(page));
      answer(reply, IpcAnswer::failure(command_not_allowed_text(name)));
      return;
    }
    IpcPayload payload;
    payload.args = call.is_object() && call.contains("args") ? call["args"] : json::object();
    if (name == "plugin:http|fetch") {
      // Network calls block: they run off the main loop.
      boost::asio::post(self->runtime().blocking(), [this, reply, args = std::move(payload.args)] {
        auto fetched = commands::native_fetch(args);
        answer(reply, fetched ? IpcAnswer::success(std::move(*fetched))
                              : IpcAnswer::failure(fetched.error().message));
      });
      return;
    }
    if (name == "plugin:clipboard-manager|write_image") {
      // Decoding and the clipboard's hand-over wait on this loop: off it.
      boost::asio::post(self->runtime().blocking(), [this, reply, args = std::move(payload.args)] {
        auto written = commands::write_clipboard_image(*self, args);
        answer(reply, written ? IpcAnswer::success(std::move(*written))
                              : IpcAnswer::failure(written.error().message));
      });
      return;
    }
    if (name == "plugin:window|maximize" || name == "plugin:window|unmaximize" ||
        name == "plugin:window|internal_toggle_maximize") {
      const bool now = gtk_window_is_maximized(window);
      change_maximized(name.ends_with("|maximize") || (name.ends_with("toggle_maximize") && !now),
                       reply);
      return;
    }
    if (name.starts_with("plugin:")) {
      answer(reply, plugin_command(name, payload.args));
      return;
    }
    const IpcResponder respond = [this, reply](IpcAnswer a) { answer(reply, a); };
    if (!dispatch_ipc_command(*self, name, std::move(payload), respond))
      answer(reply, IpcAnswer::failure(command_not_found_text(name)));
  }

  static std::string origin_of(const std::string& uri) {
    const auto scheme = uri.find("://");
    if (scheme == std::string::npos) return uri.substr(0, uri.find(':'));
    return uri.substr(0, uri.find('/', scheme + 3));
  }

  // Maximizes or restores the window; the answer waits until the window is so, or until the
  // window manager has had a second to refuse.
  void change_maximized(bool maximized, WebKitScriptMessageReply* reply) {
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

  // Answers the waits the window's maximized state now meets (all of them without a state).
  void settle_state_waits(std::optional<bool> maximized) {
    std::erase_if(state_waits, [&](const StateWait& w) {
      if (maximized && w.maximized != *maximized) return false;
      answer(w.reply, IpcAnswer::success(nullptr));
      return true;
    });
  }

  // The page hears of every change of the window's size or state once the loop is idle again,
  // when the window's own state has caught up.
  void notify_resized() {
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

  void forget_press() {
    if (press) gdk_event_free(press);
    press = nullptr;
  }

  // The window's answers to the granted queries, or nothing for a name that is not one.
  std::optional<json> window_query(std::string_view command) {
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

  // The granted plug-in commands this shell carries out; the rest answer "not found".
  IpcAnswer plugin_command(const std::string& name, const json& args) {
    if (!plugin_command_granted(name)) {
      log_warn(kLogTarget, "[IPC] Refused plug-in command " + name);
      return IpcAnswer::failure(command_not_allowed_text(name));
    }
    constexpr std::string_view kWindow = "plugin:window|";
    if (name.starts_with(kWindow)) {
      if (auto answered = window_query(std::string_view(name).substr(kWindow.size())))
        return IpcAnswer::success(std::move(*answered));
    }
    constexpr std::string_view kPath = "plugin:path|";
    if (name.starts_with(kPath)) {
      if (auto answered = commands::path_command(std::string_view(name).substr(kPath.size()), args))
        return *answered ? IpcAnswer::success(std::move(**answered))
                         : IpcAnswer::failure(answered->error().message);
    }
    if (name == "plugin:window|minimize")
      gtk_window_iconify(window);
    else if (name == "plugin:window|close")
      gtk_window_close(window);
    else if (name == "plugin:window|start_dragging")
      start_dragging();
    else if (name == "plugin:window|start_resize_dragging") {
      if (auto started = start_resize_dragging(args.value("value", std::string())); !started)
        return IpcAnswer::failure(started.error().message);
    } else if (name == "plugin:autostart|is_enabled")
      return IpcAnswer::success(platform::autostart_enabled());
    else if (name == "plugin:autostart|enable") {
      auto program = platform::running_program();
      auto enabled = program ? platform::enable_autostart(*program) : Result<void>(program.error());
      if (!enabled) return IpcAnswer::failure(enabled.error().message);
    } else if (name == "plugin:autostart|disable") {
      if (auto disabled = platform::disable_autostart(); !disabled)
        return IpcAnswer::failure(disabled.error().message);
    } else if (name == "plugin:app|name")
      return IpcAnswer::success("Varnica");
    else if (name == "plugin:app|version")
      return IpcAnswer::success(std::string(VARNICA_VERSION));
    else if (name == "plugin:app|identifier")
      return IpcAnswer::success("com.varnica.app");
    else if (name == "plugin:shell|open") {
      const auto path = args.value("path", std::string());
      if (!is_http_address(path)) return IpcAnswer::failure("Only http and https addresses open");
      if (auto opened = platform::open_with_desktop(path); !opened)
        return IpcAnswer::failure(opened.error().message);
    } else if (name == "plugin:dialog|open") {
      return IpcAnswer::success(choose(args.value("options", json::object())));
    } else {
      return IpcAnswer::failure(command_not_found_text(name));
    }
    return IpcAnswer::success(nullptr);
  }

  // Moves go with the press that started them: the window manager takes the pointer from
  // there. Without a press still held there is nothing to follow.
  void start_dragging() {
    if (!press) return;
    const GdkEventButton& b = press->button;
    gtk_window_begin_move_drag(window, static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                               static_cast<gint>(b.y_root), b.time);
    forget_press();
  }

  Result<void> start_resize_dragging(std::string_view direction) {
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

  // A modal chooser of one file or folder: the path, or null on cancel.
  json choose(const json& options) {
    const bool folder = options.value("directory", false);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.value("title", std::string()).c_str(), window,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    json chosen = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = path;
        g_free(path);
      }
    }
    g_object_unref(dialog);
    return chosen;
  }

  // Other origins never load in the window: http and https go to the browser instead.
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    const bool own = is_app_document(uri, port.load()) || uri == "about:blank";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return false;
    // A driven window loads what its driver asks for, so a test can show another origin's
    // page and see its calls refused.
    if (automation && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER)
      return false;
    webkit_policy_decision_ignore(decision);
    if (is_http_address(uri)) (void)platform::open_with_desktop(uri);
    return true;
  }

  void restore_window_state() {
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

  void build_window() {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, "Varnica");
    // The page draws the title bar, the drag region and the resize edges.
    gtk_window_set_decorated(window, FALSE);
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
      transparent = true;
    }
    gtk_window_set_default_size(window, kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    restore_window_state();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::varnica",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->on_message(message, reply);
                       return TRUE;
                     }),
                     this);
    WebKitWebContext* context = webkit_web_context_get_default();
    if (automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) { static_cast<Impl*>(data)->drive(session); }),
                       this);
    }
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content,
                                        "is-controlled-by-automation", automation, nullptr));
    g_object_unref(content);
    if (transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_COMMITTED) return;
                       const char* uri = webkit_web_view_get_uri(v);
                       static_cast<Impl*>(data)->document = uri ? uri : "";
                     }),
                     this);
    // Seen before the page's own handling, which goes on as usual.
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                       auto* impl = static_cast<Impl*>(data);
                       if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
                         impl->forget_press();
                         impl->press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                       if (event->button == 1) static_cast<Impl*>(data)->forget_press();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                       return static_cast<Impl*>(data)->decide_policy(decision, type);
                     }),
                     this);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
          log_warn(kLogTarget, reason == WEBKIT_WEB_PROCESS_CRASHED
                                   ? "[Window] The page's process crashed"
                                   : "[Window] The page's process was ended");
        }),
        nullptr);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      GtkWidget* area = gtk_drawing_area_new();
      gtk_widget_set_no_show_all(area, TRUE);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area);
      video = std::make_shared<DesktopVideoSurface>(area);
    }
    gtk_container_add(GTK_CONTAINER(window), overlay);
    g_signal_connect(window, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->notify_resized();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(
        window, "window-state-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
            impl->settle_state_waits((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
          impl->notify_resized();
          return FALSE;
        }),
        this);
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* impl = static_cast<Impl*>(data);
                       if (impl->self->refuse_close(*impl->main)) return TRUE;
                       gtk_widget_hide(GTK_WIDGET(impl->window));
                       if (!impl->self->refuse_exit()) impl->self->exit(0);
                       return TRUE;
                     }),
                     this);
    main = std::make_shared<DesktopWindow>(window, view);
    webkit_web_view_load_html(view, kStartingPage, nullptr);
    gtk_widget_show_all(GTK_WIDGET(window));
  }

  // A WebDriver session drives the one window there is.
  void drive(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Varnica");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       return static_cast<Impl*>(data)->view;
                     }),
                     this);
  }

  void set_page_script(std::uint16_t for_port) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_remove_all_scripts(content);
    // WebKit's URL patterns carry no port (one with a port never matches), so the pattern
    // names the host and the script itself checks the whole origin.
    const char* allow[] = {"http://127.0.0.1/*", nullptr};
    const std::string source = std::string(kBridgeScript) + "(" +
                               json(own_origin(for_port)).dump() + ", " +
                               (transparent ? "true" : "false") + ");";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
};

Result<std::unique_ptr<DesktopShell>> DesktopShell::create(Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return Error::other("GTK could not open the display");
  auto shell = std::unique_ptr<DesktopShell>(new DesktopShell(std::move(options)));
  shell->impl_->build_window();
  return shell;
}

DesktopShell::DesktopShell(Options options)
    : Shell(options.runtime),
      log_dir_(std::move(options.log_dir)),
      impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->automation = options.automation;
}

DesktopShell::~DesktopShell() = default;

void DesktopShell::exit(int code) {
  on_main([this, code] {
    impl_->exit_code = code;
    gtk_main_quit();
  });
}

void DesktopShell::post(std::function<void()> task) {
  on_main(std::move(task));
}

std::shared_ptr<Window> DesktopShell::get_window(std::string_view label) const {
  return label == kMainWindowLabel ? impl_->main : nullptr;
}

std::shared_ptr<VideoSurface> DesktopShell::video_surface() {
  return impl_->video;
}

Result<void> DesktopShell::set_tray(TrayModel tray) {
  Impl& impl = *impl_;
  impl.tray = std::move(tray);
  if (!impl.indicator) {
    impl.indicator =
        app_indicator_new("varnica", "image-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  }
  app_indicator_set_title(impl.indicator, impl.tray.tooltip.c_str());
  impl.menu = gtk_menu_new();
  for (const auto& item : impl.tray.menu) {
    GtkWidget* widget = item.is_separator() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.is_separator()) {
      g_object_set_data_full(G_OBJECT(widget), "varnica-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                         auto* i = static_cast<Impl*>(data);
                         const char* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(w), "varnica-id"));
                         if (i->tray.on_menu_item && id) i->tray.on_menu_item(id);
                       }),
                       &impl);
      // A middle click on the icon chooses "open"; a left click opens the menu.
      if (item.id == "open") app_indicator_set_secondary_activate_target(impl.indicator, widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), widget);
  }
  gtk_widget_show_all(impl.menu);
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  return ok();
}

Result<void> DesktopShell::emit(std::string_view event, std::string payload_json) {
  const std::string script = "window.__VARNICA_SHELL_EMIT__ && window.__VARNICA_SHELL_EMIT__(" +
                             json(std::string(event)).dump() + ", " + payload_json + ");";
  return impl_->main->eval(script);
}

Result<void> DesktopShell::write_clipboard_image(std::uint32_t width, std::uint32_t height,
                                                 std::vector<std::uint8_t> rgba) {
  if (rgba.size() != std::size_t{width} * height * 4)
    return Error::other("the picture's size does not match its pixels");
  auto done = std::make_shared<std::promise<void>>();
  auto written = done->get_future();
  on_main([width, height, rgba = std::move(rgba), done]() mutable {
    auto* pixels = new std::vector<std::uint8_t>(std::move(rgba));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
        static_cast<int>(height), static_cast<int>(width * 4),
        [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        pixels);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
    done->set_value();
  });
  written.wait();
  return ok();
}

void DesktopShell::pick_file(FileFilter filter, std::function<void(FileChoice)> done) {
  on_main([this, filter = std::move(filter), done = std::move(done)] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, impl_->window, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      // Extensions match in any letter case.
      std::string pattern = "*.";
      for (char c : ext)
        pattern += std::string("[") + static_cast<char>(std::tolower(c)) +
                   static_cast<char>(std::toupper(c)) + "]";
      gtk_file_filter_add_pattern(f, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
    std::optional<fs::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = fs::path(path);
        g_free(path);
      } else {
        g_object_unref(dialog);
        done(FileChoice(Error::other("selected media is not a local filesystem path")));
        return;
      }
    }
    g_object_unref(dialog);
    done(FileChoice(chosen));
  });
}

std::string DesktopShell::display_name(std::string_view window_label) {
  if (window_label != kMainWindowLabel) return {};
  // The monitor's model is the output's name (such as "HDMI-1") on X11 and Wayland.
  const auto read = [window = impl_->window]() -> std::string {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor =
        surface ? gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface)
                : nullptr;
    const char* model = monitor ? gdk_monitor_get_model(monitor) : nullptr;
    return model ? model : "";
  };
  if (g_main_context_is_owner(g_main_context_default())) return read();
  auto name = std::make_shared<std::promise<std::string>>();
  auto answered = name->get_future();
  on_main([read, name] { name->set_value(read()); });
  // A busy or ending loop gives no name rather than holding the caller.
  if (answered.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
  return answered.get();
}

void DesktopShell::open_app_page(std::uint16_t port) {
  on_main([this, port] {
    impl_->port = port;
    impl_->set_page_script(port);
    webkit_web_view_load_uri(impl_->view, (own_origin(port) + "/").c_str());
  });
}

int DesktopShell::run_loop() {
  const auto on_signal = +[](gpointer data) -> gboolean {
    auto* self = static_cast<DesktopShell*>(data);
    if (!self->refuse_exit()) self->exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, on_signal, this);
  g_unix_signal_add(SIGTERM, on_signal, this);
  gtk_main();
  return impl_->exit_code;
}

}  // namespace varnica::shell

extern "C" void varnica_create_desktop_shell(
    const varnica::shell::DesktopShell::Options& options,
    varnica::Result<std::unique_ptr<varnica::shell::Shell>>& made) {
  static_assert(
      std::is_same_v<decltype(varnica_create_desktop_shell), varnica::shell::CreateDesktopShell>);
  auto shell = varnica::shell::DesktopShell::create(options);
  if (shell)
    made = std::unique_ptr<varnica::shell::Shell>(std::move(*shell));
  else
    made = shell.error();
}
