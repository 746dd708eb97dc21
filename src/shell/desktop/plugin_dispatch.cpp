/*
 * Answers the page's calls whose names start with plugin:. A call first has to pass the grant
 * check. It then goes to a blocking worker, waits for the window to change state, is handed to a
 * dialog along with its responder, or runs through a chain of handlers on the spot. In that chain
 * an empty optional means the name belongs to someone else and the next handler is tried; a name
 * nobody takes ends as command not found. Every route reports back through answer(), which
 * releases the reply.
 */
#include "shell/desktop/window_impl.hpp"

#include "core/log.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_open.hpp"
#include "shell/acl.hpp"
#include "shell/commands/plugins.hpp"
#include "shell/commands/resources.hpp"
#include "shell/ipc_dispatcher.hpp"

#include <boost/asio/post.hpp>

namespace varnica::shell {

using namespace desktop;
using nlohmann::json;

namespace {

// The page's promise rejects with the error's message alone.
template <class J>
IpcAnswer to_answer(Result<J> r) {
  return r ? IpcAnswer::success(nlohmann::ordered_json(std::move(*r)))
           : IpcAnswer::failure(r.error().message);
}

// A command's arguments of the wrong type are the page's fault, not the loop's end.
IpcAnswer guarded(const std::function<IpcAnswer()>& run) {
  try {
    return run();
  } catch (const json::exception& e) {
    return IpcAnswer::failure(std::string("invalid args: ") + e.what());
  }
}

}  // namespace

void DesktopShell::Impl::plugin_call(const std::string& name, json args,
                                     WebKitScriptMessageReply* reply) {
  if (!plugin_command_granted(name)) {
    log_warn(kLogTarget, "[IPC] Refused plug-in command " + name);
    answer(reply, IpcAnswer::failure(command_not_allowed_text(name)));
    return;
  }
  // on_message took a reference to the reply and answer() drops it. A route must therefore respond
  // once: a second call would use a released reply, and none would leave the page's promise
  // pending.
  const IpcResponder respond = [this, reply](IpcAnswer a) { answer(reply, a); };
  if (name.starts_with("plugin:http|")) {
    // Network calls block: they run off the main loop.
    boost::asio::post(self->runtime().blocking(), [this, name, args = std::move(args), respond] {
      // Runs after plugin_call has returned, which is why the closure holds its own name and args.
      // Responding from a worker works because answer() passes the reply on to the main loop. An
      // empty result means page_requests does not know the name.
      respond(guarded([&] {
        auto answered = page_requests.command(name, args);
        return answered ? to_answer(std::move(*answered))
                        : IpcAnswer::failure(command_not_found_text(name));
      }));
    });
    return;
  }
  if (name == "plugin:clipboard-manager|write_image") {
    // Decoding and the clipboard's hand-over wait on this loop: off it.
    boost::asio::post(self->runtime().blocking(), [this, args = std::move(args), respond] {
      respond(to_answer(commands::write_clipboard_image(*self, args)));
    });
    return;
  }
  if (name == "plugin:window|maximize" || name == "plugin:window|unmaximize" ||
      name == "plugin:window|internal_toggle_maximize") {
    // The toggle becomes a plain target here: a maximized window gives false, any other true. The
    // bar in "|maximize" matters, since "unmaximize" also ends in "maximize". change_maximized
    // answers the reply itself, so respond is not used.
    const bool now = gtk_window_is_maximized(window);
    change_maximized(name.ends_with("|maximize") || (name.ends_with("toggle_maximize") && !now),
                     reply);
    return;
  }
  // The success returned at the end only says that nothing was thrown; the real answer travels
  // through respond. What is sent below is a failure caught by guarded, for instance a number
  // given as the path of plugin:shell|open.
  const IpcAnswer refused = guarded([&] {
    if (name == "plugin:dialog|open")
      choose_to_open(args, respond);
    else if (name == "plugin:dialog|save")
      choose_to_save(args, respond);
    else if (name == "plugin:dialog|ask" || name == "plugin:dialog|confirm" ||
             name == "plugin:dialog|message")
      show_message(std::string_view(name).substr(name.find('|') + 1), args, respond);
    else
      respond(plugin_command(name, args));
    return IpcAnswer::success(nullptr);
  });
  if (!refused.ok) respond(refused);
}

IpcAnswer DesktopShell::Impl::plugin_command(const std::string& name, const json& args) {
  if (auto answered = commands::resource_command(*self, window, view, name, args))
    return *answered;
  if (auto answered = window_command(name, args)) return *answered;
  if (auto answered = webview_command(name, args)) return *answered;
  if (auto answered = window_state_command(name, args)) return *answered;
  // When event_command leaves an event in emitted, it is passed to deliver before the call is
  // answered; deliver ignores one aimed at a window other than the main one.
  std::optional<commands::Emitted> emitted;
  if (auto answered = commands::event_command(listeners, name, args, emitted)) {
    if (emitted) (void)deliver(emitted->event, emitted->window, emitted->payload.dump());
    return to_answer(std::move(*answered));
  }
  constexpr std::string_view kPath = "plugin:path|";
  if (name.starts_with(kPath)) {
    if (auto answered = commands::path_command(std::string_view(name).substr(kPath.size()), args))
      return to_answer(std::move(*answered));
  }
  if (name == "plugin:autostart|is_enabled")
    return IpcAnswer::success(platform::autostart_enabled());
  if (name == "plugin:autostart|enable") {
    auto program = platform::running_program();
    // A failure to find the running program is carried over into enabled, so the one check below
    // reports either error.
    auto enabled = program ? platform::enable_autostart(*program) : Result<void>(program.error());
    if (!enabled) return IpcAnswer::failure(enabled.error().message);
    return IpcAnswer::success(nullptr);
  }
  if (name == "plugin:autostart|disable") {
    if (auto disabled = platform::disable_autostart(); !disabled)
      return IpcAnswer::failure(disabled.error().message);
    return IpcAnswer::success(nullptr);
  }
  if (name == "plugin:app|name") return IpcAnswer::success("Varnica");
  if (name == "plugin:app|version") return IpcAnswer::success(std::string(VARNICA_VERSION));
  if (name == "plugin:app|identifier") return IpcAnswer::success(commands::kAppIdentifier);
  // The program runs as built or installed from its own folder, from no package bundle.
  if (name == "plugin:app|bundle_type") return IpcAnswer::success(nullptr);
  if (name == "plugin:app|shell_version")
    return IpcAnswer::success(std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version()));
  if (name == "plugin:shell|open") {
    const auto path = args.value("path", std::string());
    if (!is_http_address(path)) return IpcAnswer::failure("Only http and https addresses open");
    if (auto opened = platform::open_with_desktop(path); !opened)
      return IpcAnswer::failure(opened.error().message);
    return IpcAnswer::success(nullptr);
  }
  return IpcAnswer::failure(command_not_found_text(name));
}

std::optional<IpcAnswer> DesktopShell::Impl::webview_command(std::string_view name,
                                                             const json& args) {
  constexpr std::string_view kWebview = "plugin:webview|";
  if (!name.starts_with(kWebview)) return std::nullopt;
  const std::string_view command = name.substr(kWebview.size());
  if (command == "get_all_webviews")
    return IpcAnswer::success(nlohmann::ordered_json::array(
        {{{"label", kMainWindowLabel}, {"windowLabel", kMainWindowLabel}}}));
  const auto label = args.find("label");
  if (label != args.end() && !(label->is_string() && *label == kMainWindowLabel))
    return IpcAnswer::failure("no webview labelled " + label->dump());
  GtkAllocation box{};
  gtk_widget_get_allocation(GTK_WIDGET(view), &box);
  // GTK measures in logical pixels and the page is given device pixels: a width of 600 at scale 2
  // is answered as 1200.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  if (command == "webview_position")
    return IpcAnswer::success({{"x", box.x * scale}, {"y", box.y * scale}});
  if (command == "webview_size")
    return IpcAnswer::success({{"width", box.width * scale}, {"height", box.height * scale}});
  if (command == "internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector has a web view only while it is loaded, which tells an open one from a closed
    // one.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      // The inspector is there only once asked for.
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
      webkit_web_inspector_show(inspector);
    }
    return IpcAnswer::success(nullptr);
  }
  return std::nullopt;
}

}  // namespace varnica::shell
