#include "shell/desktop/window_impl.hpp"

#include "core/log.hpp"
#include "shell/acl.hpp"
#include "shell/commands/plugins.hpp"
#include "shell/commands/remote.hpp"
#include "shell/ipc_dispatcher.hpp"

#include <boost/asio/post.hpp>

namespace varnica::shell {

using namespace desktop;
using nlohmann::json;

namespace {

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

}  // namespace

void DesktopShell::Impl::answer(WebKitScriptMessageReply* reply, const IpcAnswer& a) {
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

void DesktopShell::Impl::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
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

std::string DesktopShell::Impl::origin_of(const std::string& uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string::npos) return uri.substr(0, uri.find(':'));
  return uri.substr(0, uri.find('/', scheme + 3));
}

void DesktopShell::Impl::set_page_script(std::uint16_t for_port) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_remove_all_scripts(content);
  // WebKit's URL patterns carry no port (one with a port never matches), so the pattern
  // names the host and the script itself checks the whole origin.
  const char* allow[] = {"http://127.0.0.1/*", nullptr};
  const std::string source = std::string(kBridgeScript) + "(" + json(own_origin(for_port)).dump() +
                             ", " + (transparent ? "true" : "false") + ");";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace varnica::shell
