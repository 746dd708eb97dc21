// What the dialog group's commands ask of the window: a message box of one or two buttons
// ("ask", "confirm", "message") or a chooser of a file to save to ("save"), read from the
// page's arguments. Pure data; the window shows the dialogs.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::shell::commands {

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string message;
  std::string title;
  DialogKind kind = DialogKind::Info;
  std::string ok_label;
  // Nothing: a single button.
  std::optional<std::string> cancel_label;
};

// {message, title?, kind? ("info", "warning", "error"), buttons?}. `buttons` is "Ok",
// "OkCancel", "YesNo" or {"ok": label, "cancel"?: label}; by default "ask" has Yes and No,
// "confirm" OK and Cancel, "message" OK. The answer is true when the ok button was chosen.
Result<MessageDialog> message_dialog(std::string_view command, const nlohmann::json& args);

struct SaveDialog {
  std::string title;
  // A folder to start in, or a file whose folder is started in and whose name is proposed.
  std::string default_path;
  // Name and extensions (without the dot) of each filter, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// {options: {title?, defaultPath?, filters?: [{name, extensions: [..]}]}}.
Result<SaveDialog> save_dialog(const nlohmann::json& args);

}  // namespace varnica::shell::commands
