/*
 * Builds the GTK window and its WebKit view, ties their signals to the shell's state and carries
 * work from other threads onto the GTK loop. Creation comes first and shows a starting page;
 * open_app_page then records the port, sets the page script and loads the app's address, while
 * run_loop serves events until exit quits the loop. The signal handlers get the Impl as a bare
 * pointer and use most of its fields without a lock, relying on all of them running on the loop.
 * Calls that need an answer from the loop wait on a promise that a queued task fulfils.
 */
#include "shell/desktop_shell.hpp"

#include "core/log.hpp"
#include "platform/desktop_open.hpp"
#include "shell/acl.hpp"
#include "shell/desktop/window_impl.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>

// Last: Xlib's macros (None, Status, ...) must not meet the headers above.
#include <gdk/gdkx.h>

namespace varnica::shell {

namespace desktop {

namespace {

// Complete in itself, as build_window shows it before open_app_page has given a port to load from.
constexpr const char* kStartingPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Varnica</title></head>"
    "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#111418;color:#d8dee9;font:16px sans-serif\">Starting Varnica...</body></html>";

}  // namespace

void on_main(std::function<void()> fn) {
  // GLib carries a single pointer, so the task lives on the heap; the destroy callback deletes it
  // after its one run, or if its source goes away without running.
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run per task. A call from the loop itself is queued too, so `fn` never runs before
        // on_main returns there.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A drawing area stacked over the web view with an X window of its own, which mpv draws into.
class DesktopVideoSurface final : public VideoSurface {
 public:
  explicit DesktopVideoSurface(GtkWidget* area) : area_(area) {}
  // An X window id exists only once the widget is realized and its GDK window is native, hence the
  // order of these steps. They touch GTK directly, so the caller must already be on the loop.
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
    // With both alignments at START the margins become the offset from the overlay's top left
    // corner. GTK takes no negative margin, and a size of -1 would mean "no request", so
    // place(-20, 40, 0, 360, true) gives margins 0 and 40 and a size of 1 by 360.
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
    // -1 withdraws the size request, leaving the fill alignment to decide the size.
    gtk_widget_set_size_request(area_, -1, -1);
  }

 private:
  // Not owned: the window's overlay holds the widget.
  GtkWidget* area_;
};

}  // namespace desktop

using namespace desktop;
using nlohmann::json;

bool DesktopShell::Impl::decide_policy(WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) {
  // False leaves the decision to WebKit's default handling, true says it was made here. Only
  // navigations and new windows are judged below; responses are not.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const bool own = is_app_document(uri, port.load()) || uri == "about:blank";
  // An own document loads in place only as a navigation; a request to open it in a new window
  // falls through and is ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return false;
  // A driven window loads what its driver asks for, so a test can show another origin's
  // page and see its calls refused.
  if (automation && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER)
    return false;
  // Reached also by links clicked in a driven window, as their type is not OTHER. An http or https
  // address goes on to the browser; another scheme, such as mailto, is dropped.
  webkit_policy_decision_ignore(decision);
  if (is_http_address(uri)) (void)platform::open_with_desktop(uri);
  return true;
}

// The order matters: the visual has to be chosen before the window is realized, the message
// handler and the signals have to be in place before the first page loads, and `main` needs both
// the window and the view. Showing everything comes last.
void DesktopShell::Impl::build_window() {
  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "Varnica");
  // The page draws the title bar, the drag region and the resize edges.
  gtk_window_set_decorated(window, FALSE);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // Without a compositor nothing would blend the alpha channel, so the window then keeps its
  // default visual and stays opaque.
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
  // A launch always shows the window, whatever was saved of its visibility.
  apply_saved_state(commands::kStateSize | commands::kStatePosition | commands::kStateMaximized |
                    commands::kStateFullscreen);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  // The detail after the colons repeats kHandlerName by hand; if the two differ, the page's
  // messages reach no handler.
  g_signal_connect(content, "script-message-with-reply-received::varnica",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->on_message(message, reply);
                     // TRUE ends the signal here; the answer goes through `reply`, which may be
                     // kept and used later, as state_waits does.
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
  // These properties can be set only while the view is being constructed, so the context and the
  // content manager are prepared first.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content,
                                      "is-controlled-by-automation", automation, nullptr));
  // The view holds its own reference to the manager.
  g_object_unref(content);
  if (transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     // Before the commit the view may already give the address of a page still
                     // loading while the old document runs, so `document` and the listeners change
                     // only now.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     auto* impl = static_cast<Impl*>(data);
                     impl->document = uri ? uri : "";
                     // The new document's listeners are its own.
                     impl->listeners.forget_window(kMainWindowLabel);
                   }),
                   this);
  // Seen before the page's own handling, which goes on as usual.
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     // A double click also sends a GDK_2BUTTON_PRESS event; checking the type
                     // keeps that from replacing the stored press.
                     if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
                       impl->forget_press();
                       // GDK frees the event after the handler, so a copy is kept until
                       // forget_press drops it, on release or before the next press is stored.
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
    // Keeps gtk_widget_show_all, called below and by DesktopWindow::show, from uncovering the
    // video area; only the surface's own show and place do that. Off X11 no area is made and
    // `video` stays null.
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
        // This event also reports changes such as focus, so waits are settled only when the
        // maximized bit itself changed. On a restore the mask has the bit and the new state lacks
        // it, which passes false.
        if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
          impl->settle_state_waits((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
        impl->notify_resized();
        return FALSE;
      }),
      this);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     // Two questions in turn: a refused close leaves the window as it is, while a
                     // refused exit leaves it hidden with the program running. TRUE in every case
                     // keeps GTK from destroying the window, whose pointers the Impl and `main`
                     // still hold.
                     if (impl->self->refuse_close(*impl->main)) return TRUE;
                     gtk_widget_hide(GTK_WIDGET(impl->window));
                     if (!impl->self->refuse_exit()) impl->self->exit(0);
                     return TRUE;
                   }),
                   this);
  main = std::make_shared<DesktopWindow>(window, view);
  // Without a base address this document counts as about:blank, which decide_policy accepts.
  webkit_web_view_load_html(view, kStartingPage, nullptr);
  gtk_widget_show_all(GTK_WIDGET(window));
}

void DesktopShell::Impl::drive(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Varnica");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     // Hands the driver the existing view, which WebKit accepts because it was
                     // made with is-controlled-by-automation.
                     return static_cast<Impl*>(data)->view;
                   }),
                   this);
}

Result<std::unique_ptr<DesktopShell>> DesktopShell::create(Options options) {
  // Unlike gtk_init, this returns on failure instead of ending the process. The window is then
  // built directly, not through on_main, so create belongs on the thread that will run the loop.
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

// Defaulted here because unique_ptr can delete Impl only where the type is complete.
DesktopShell::~DesktopShell() = default;

void DesktopShell::exit(int code) {
  // The code is stored before the loop quits, so run_loop finds it on return. A call made before
  // the loop starts stays queued and ends it once it runs.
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
  // Null when the display is not X11.
  return impl_->video;
}

Result<void> DesktopShell::emit(std::string_view event, std::string payload_json) {
  return impl_->deliver(event, std::nullopt, payload_json);
}

Result<void> DesktopShell::write_clipboard_image(std::uint32_t width, std::uint32_t height,
                                                 std::vector<std::uint8_t> rgba) {
  // Widening before multiplying avoids a 32-bit wrap: 65536 by 65536 would come out as 0. A 2 by 2
  // picture needs exactly 16 bytes.
  if (rgba.size() != std::size_t{width} * height * 4)
    return Error::other("the picture's size does not match its pixels");
  // std::function needs a copyable callable and a promise can only be moved, so the task holds it
  // through a shared pointer.
  auto done = std::make_shared<std::promise<void>>();
  auto written = done->get_future();
  on_main([width, height, rgba = std::move(rgba), done]() mutable {
    auto* pixels = new std::vector<std::uint8_t>(std::move(rgba));
    // The pixbuf points into the vector without copying it, so the vector is freed by the callback
    // when the last reference goes. A row takes four bytes a pixel: 8 for a width of 2.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
        static_cast<int>(height), static_cast<int>(width * 4),
        [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        pixels);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    // Drops only this reference; the clipboard keeps its own.
    g_object_unref(pixbuf);
    done->set_value();
  });
  // Ends only once the loop has run the task, so success means the picture has been handed to the
  // clipboard.
  written.wait();
  return ok();
}

std::string DesktopShell::display_name(std::string_view window_label) {
  if (window_label != kMainWindowLabel) return {};
  // The monitor's model is the output's name (such as "HDMI-1") on X11 and Wayland.
  const auto read = [window = impl_->window]() -> std::string {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // A window not yet realized has no surface, and it gives an empty name like a monitor without
    // a model.
    GdkMonitor* monitor =
        surface ? gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface)
                : nullptr;
    const char* model = monitor ? gdk_monitor_get_model(monitor) : nullptr;
    return model ? model : "";
  };
  // On the loop's own thread a queued task could not run during the wait below, so the name is
  // read directly.
  if (g_main_context_is_owner(g_main_context_default())) return read();
  // Shared with the task, which may run after the caller has given up and must still find a live
  // promise.
  auto name = std::make_shared<std::promise<std::string>>();
  auto answered = name->get_future();
  on_main([read, name] { name->set_value(read()); });
  // A busy or ending loop gives no name rather than holding the caller.
  if (answered.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
  return answered.get();
}

void DesktopShell::open_app_page(std::uint16_t port) {
  on_main([this, port] {
    // The port comes first because decide_policy checks the new address against it, and the script
    // comes before the load so that the new document gets it.
    impl_->port = port;
    impl_->set_page_script(port);
    webkit_web_view_load_uri(impl_->view, (own_origin(port) + "/").c_str());
  });
}

int DesktopShell::run_loop() {
  // GLib calls this from the loop, not in signal context, so it may ask refuse_exit and take
  // locks. G_SOURCE_CONTINUE keeps the source, so a later signal can ask again after a refusal.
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

// C linkage keeps the name unmangled, as dlsym looks it up by the text of kDesktopShellEntry.
extern "C" void varnica_create_desktop_shell(
    const varnica::shell::DesktopShell::Options& options,
    varnica::Result<std::unique_ptr<varnica::shell::Shell>>& made) {
  // dlsym returns an untyped pointer that the loader casts, so a changed signature has to be
  // caught here, at compile time.
  static_assert(
      std::is_same_v<decltype(varnica_create_desktop_shell), varnica::shell::CreateDesktopShell>);
  auto shell = varnica::shell::DesktopShell::create(options);
  if (shell)
    made = std::unique_ptr<varnica::shell::Shell>(std::move(*shell));
  else
    made = shell.error();
}
