#include "shell/desktop/window_impl.hpp"

#include "core/log.hpp"
#include "shell/acl.hpp"
#include "shell/ipc_dispatcher.hpp"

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
  // The shell keeps who listens to which event; the page keeps the handlers by their number,
  // registered before the shell hears of them so no event is missed.
  const handlers = new Map();
  let nextHandler = 1;
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args })).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  Object.defineProperty(window, '__VARNICA_SHELL_EMIT__', {
    value: (event, payload, targets) => {
      for (const n of targets) {
        const h = handlers.get(n);
        if (!h) continue;
        try { h(payload); } catch (e) { console.error('[ShellAPI] listener failed:', e); }
      }
    },
  });
  const listen = (event, h) => {
    const number = nextHandler++;
    handlers.set(number, h);
    const registered = invoke('plugin:event|listen', { event, handler: number });
    registered.catch((err) => {
      handlers.delete(number);
      console.error('[ShellAPI] listen failed:', err);
    });
    return () => {
      handlers.delete(number);
      registered.then((eventId) => invoke('plugin:event|unlisten', { event, eventId })).catch(() => {});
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
  // A text that is not UTF-8 (a fetched body, a file name) is sent with its faulty bytes
  // replaced rather than failing the answer.
  const std::string text = json{{"ok", a.ok}, {"value", json(a.value)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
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
  if (name.starts_with("plugin:")) {
    plugin_call(name, std::move(payload.args), reply);
    return;
  }
  const IpcResponder respond = [this, reply](IpcAnswer a) { answer(reply, a); };
  if (!dispatch_ipc_command(*self, name, std::move(payload), respond))
    answer(reply, IpcAnswer::failure(command_not_found_text(name)));
}

Result<void> DesktopShell::Impl::deliver(std::string_view event,
                                         const std::optional<std::string>& target,
                                         const std::string& payload_json) {
  if (target && *target != kMainWindowLabel) return ok();
  // The listeners are looked up on the loop, after the page's calls that came before.
  on_main([this, event = std::string(event), payload_json] {
    const auto to = listeners.handlers(event, kMainWindowLabel);
    // A page that listens to nothing of this name is not woken.
    if (to.empty()) return;
    (void)main->eval("window.__VARNICA_SHELL_EMIT__ && window.__VARNICA_SHELL_EMIT__(" +
                     json(event).dump() + ", " + payload_json + ", " + json(to).dump() + ");");
  });
  return ok();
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
