/*
 * Reads the page's JSON arguments into plain descriptions of a message box or a save chooser,
 * filling in defaults and refusing wrong types. Optional texts go through one helper whose error
 * VARNICA_TRY passes straight to the caller, so a dialog is returned only when each field that was
 * read is acceptable. Nothing is kept between calls.
 */
#include "shell/commands/dialogs.hpp"

#include <fmt/format.h>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;

// The text under `key`, `fallback` when it is absent or null.
Result<std::string> optional_text(const json& object, const char* key, std::string fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) return Error::other(fmt::format("{} must be a string", key));
  return it->get<std::string>();
}

}  // namespace

Result<MessageDialog> message_dialog(std::string_view command, const json& args) {
  // The order matters: `[]` on a const json needs an object and a key that exists.
  if (!args.is_object() || !args.contains("message") || !args["message"].is_string())
    return Error::other("missing required key message (a string)");
  MessageDialog d;
  d.message = args["message"].get<std::string>();
  d.title = VARNICA_TRY(optional_text(args, "title", ""));
  const std::string kind = VARNICA_TRY(optional_text(args, "kind", "info"));
  if (kind == "info")
    d.kind = DialogKind::Info;
  else if (kind == "warning")
    d.kind = DialogKind::Warning;
  else if (kind == "error")
    d.kind = DialogKind::Error;
  else
    return Error::other("unknown dialog kind `" + kind + "` (info, warning or error)");

  // A missing `buttons` and an explicit null both become null here and take the default of
  // `command`; a command other than ask or confirm gets the single Ok button.
  json buttons = args.value("buttons", json(nullptr));
  if (buttons.is_null())
    buttons = command == "ask" ? "YesNo" : command == "confirm" ? "OkCancel" : "Ok";
  if (buttons == "Ok") {
    d.ok_label = "OK";
  } else if (buttons == "OkCancel") {
    d.ok_label = "OK";
    d.cancel_label = "Cancel";
  } else if (buttons == "YesNo") {
    d.ok_label = "Yes";
    d.cancel_label = "No";
  } else if (buttons.is_object()) {
    d.ok_label = VARNICA_TRY(optional_text(buttons, "ok", ""));
    // An ok label that is missing, null or empty arrives here as an empty text.
    if (d.ok_label.empty()) return Error::other("buttons must name the ok button's label");
    // The label stays unset unless one is given, because being set is what makes a second button:
    // {"ok": "Save"} gives a box with one.
    if (buttons.contains("cancel") && !buttons["cancel"].is_null())
      d.cancel_label = VARNICA_TRY(optional_text(buttons, "cancel", ""));
  } else {
    return Error::other("buttons must be Ok, OkCancel, YesNo or {ok, cancel} labels");
  }
  return d;
}

Result<SaveDialog> save_dialog(const json& args) {
  // Arguments that are no object count as no options, giving an untitled dialog without filters;
  // an explicit null under `options` is refused below.
  const json options = args.is_object() ? args.value("options", json::object()) : json::object();
  if (!options.is_object()) return Error::other("options must be an object");
  SaveDialog d;
  d.title = VARNICA_TRY(optional_text(options, "title", ""));
  d.default_path = VARNICA_TRY(optional_text(options, "defaultPath", ""));
  const json filters = options.value("filters", json::array());
  if (!filters.is_array()) return Error::other("filters must be an array");
  for (const auto& f : filters) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
        !f.contains("extensions") || !f["extensions"].is_array())
      return Error::other("each filter must have a name and extensions");
    std::vector<std::string> extensions;
    for (const auto& e : f["extensions"]) {
      if (!e.is_string() || e.get<std::string>().empty())
        return Error::other("a filter's extensions must be non-empty strings");
      extensions.push_back(e.get<std::string>());
    }
    d.filters.emplace_back(f["name"].get<std::string>(), std::move(extensions));
  }
  return d;
}

}  // namespace varnica::shell::commands
