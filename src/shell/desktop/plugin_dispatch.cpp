#include "shell/desktop/window_impl.hpp"

#include "core/log.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_open.hpp"
#include "shell/acl.hpp"
#include "shell/commands/plugins.hpp"
#include "shell/ipc_dispatcher.hpp"

namespace varnica::shell {

using namespace desktop;
using nlohmann::json;

IpcAnswer DesktopShell::Impl::plugin_command(const std::string& name, const json& args) {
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

json DesktopShell::Impl::choose(const json& options) {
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

}  // namespace varnica::shell
