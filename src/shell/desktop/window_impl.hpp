// The desktop shell's state and window types, shared by the files that carry out its parts:
// the page bridge (page_bridge.cpp), the window frame and its saved state (window_frame.cpp),
// the plug-in commands (plugin_dispatch.cpp), the dialogs (dialogs.cpp), the tray icon
// (tray_icon.cpp) and the window's making (../desktop_shell.cpp). Only those files include GTK and
// WebKit. Every member runs on the GTK loop unless its comment says otherwise.
#pragma once
#include "shell/commands/events.hpp"
#include "shell/commands/http_requests.hpp"
#include "shell/commands/window_state.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/ipc.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::shell::desktop {

inline constexpr const char* kLogTarget = "varnica_lib::shell::desktop";
// The script message handler the page bridge posts to.
inline constexpr const char* kHandlerName = "varnica";
inline constexpr int kWidth = 1280, kHeight = 800, kMinWidth = 800, kMinHeight = 600;

inline bool is_http_address(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// Runs `fn` on the GTK loop; may be called from any thread.
void on_main(std::function<void()> fn);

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
  Result<void> save_state() override;

  GtkWindow* gtk() const { return window_; }

 private:
  std::string label_{kMainWindowLabel};
  GtkWindow* window_;
  WebKitWebView* view_;
};

class DesktopVideoSurface;

// The window as it is now, for the state file.
commands::WindowState window_state_of(GtkWindow* window);
// Saves the fields of `flags` of the window's state; a maximized or full-screen window keeps
// the size and position saved before.
Result<void> save_window_state_of(GtkWindow* window, unsigned flags);
// Adds a filter named `name` of files with these extensions, in any letter case.
void add_file_filter(GtkFileChooser* chooser, const std::string& name,
                     const std::vector<std::string>& extensions);

}  // namespace varnica::shell::desktop

namespace varnica::shell {

struct DesktopShell::Impl {
  DesktopShell* self = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<desktop::DesktopWindow> main;
  std::shared_ptr<desktop::DesktopVideoSurface> video;  // on an X display only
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
  commands::EventListeners listeners;
  commands::PageRequests page_requests;

  // The page bridge (page_bridge.cpp).
  void answer(WebKitScriptMessageReply* reply, const IpcAnswer& a);
  // One call from the page: only the main frame of exactly the own origin may call anything.
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  static std::string origin_of(const std::string& uri);
  // Hands an event to the page's handlers of it in `target` (nothing: every window); any
  // thread.
  Result<void> deliver(std::string_view event, const std::optional<std::string>& target,
                       const std::string& payload_json);
  void set_page_script(std::uint16_t for_port);

  // The window frame (window_frame.cpp).
  // Maximizes or restores the window; the answer waits until the window is so, or until the
  // window manager has had a second to refuse.
  void change_maximized(bool maximized, WebKitScriptMessageReply* reply);
  // Answers the waits the window's maximized state now meets (all of them without a state).
  void settle_state_waits(std::optional<bool> maximized);
  // The page hears of every change of the window's size or state once the loop is idle again,
  // when the window's own state has caught up.
  void notify_resized();
  void forget_press();
  // The window group's queries and its moves, minimizing and closing; nothing for a name that
  // is not one of them.
  std::optional<IpcAnswer> window_command(std::string_view command, const nlohmann::json& args);
  // The window's answers to the granted queries, or nothing for a name that is not one (or a
  // monitor_from_point without its x and y).
  std::optional<nlohmann::json> window_query(std::string_view command, const nlohmann::json& args);
  // Moves go with the press that started them: the window manager takes the pointer from
  // there. Without a press still held there is nothing to follow.
  void start_dragging();
  Result<void> start_resize_dragging(std::string_view direction);
  // Applies the fields of `flags` of the saved state (if any), the size and position only as
  // far as they fit a screen.
  void apply_saved_state(unsigned flags);
  // The window-state group's commands; nothing for another name.
  std::optional<IpcAnswer> window_state_command(std::string_view name, const nlohmann::json& args);

  // The plug-in commands (plugin_dispatch.cpp).
  // One "plugin:" call: refused unless granted, else answered through `reply` once done.
  void plugin_call(const std::string& name, nlohmann::json args, WebKitScriptMessageReply* reply);
  // The granted plug-in commands answered at once on this loop; the rest answer "not found".
  IpcAnswer plugin_command(const std::string& name, const nlohmann::json& args);
  // The webview group's commands; nothing for another name.
  std::optional<IpcAnswer> webview_command(std::string_view name, const nlohmann::json& args);

  // The dialogs (dialogs.cpp): each answers through `respond` once the user has chosen.
  // "plugin:dialog|open": one file or folder, or null on cancel.
  void choose_to_open(const nlohmann::json& args, IpcResponder respond);
  // "plugin:dialog|save": the path to save to, or null on cancel.
  void choose_to_save(const nlohmann::json& args, IpcResponder respond);
  // "ask", "confirm" or "message": true when the ok button was chosen.
  void show_message(std::string_view command, const nlohmann::json& args, IpcResponder respond);

  // The window and its page (desktop_shell.cpp).
  // Other origins never load in the window: http and https go to the browser instead.
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void build_window();
  // A WebDriver session drives the one window there is.
  void drive(WebKitAutomationSession* session);
};

}  // namespace varnica::shell
