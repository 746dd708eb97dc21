// One IPC call from the window's page: a command name, its arguments and the channel that
// takes its one answer. IpcArgs reads the arguments by their camelCase keys and words every
// refusal as the page receives it. Values are plain data, safe to move between threads.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::shell {

// The arguments as the page sent them: a JSON value, or raw bytes instead of one.
struct IpcPayload {
  nlohmann::json args = nlohmann::json::object();
  bool raw_bytes = false;
};

// Success with a JSON value, or failure with one (the program always fails with a JSON text).
struct IpcAnswer {
  bool ok = true;
  nlohmann::ordered_json value;  // objects keep the order their command declares

  static IpcAnswer success(nlohmann::ordered_json v) { return {true, std::move(v)}; }
  static IpcAnswer failure(std::string text) { return {false, std::move(text)}; }
};

// Takes exactly one answer; may be called from any thread.
using IpcResponder = std::function<void(IpcAnswer)>;

// Reads the arguments of one command. Every reader fails with the text the page receives:
// "invalid args `{key}` for command `{name}`: " and what was wrong.
class IpcArgs {
 public:
  IpcArgs(std::string_view command, const IpcPayload& payload)
      : command_(command), payload_(payload) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Any JSON number.
  Result<double> number(std::string_view key) const;
  Result<std::int64_t> int64(std::string_view key) const;
  Result<std::uint64_t> uint64(std::string_view key) const;
  Result<std::uint32_t> uint32(std::string_view key) const;
  // The value under `key` whatever its type, null included; only a missing key fails.
  Result<nlohmann::json> value(std::string_view key) const;
  // The value under `key` that must not be null; records read it and check their own shape.
  Result<nlohmann::json> record(std::string_view key) const;

  const std::string& command() const { return command_; }
  // The refusal text for `key` with the reader's `detail`.
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  // The value under `key`, or nothing when it is absent (and `nullable` allows that) or null.
  Result<const nlohmann::json*> find(std::string_view key, bool nullable) const;

  std::string command_;
  const IpcPayload& payload_;
};

// A JSON value as a successful Result (JSON converts from anything, so the result type cannot
// tell a value from an error by conversion).
template <class J>
Result<J> json_result(J value) {
  return Result<J>(boost::system::in_place_value, std::move(value));
}

// A command's answer that it did not do its work: {"success": false, "error": ...}.
inline Result<nlohmann::ordered_json> failed_answer(std::string error) {
  return json_result(nlohmann::ordered_json{{"success", false}, {"error", std::move(error)}});
}

// The reader's wording of a JSON value's kind: `string "abc"`, `integer -1`, `null`...
std::string json_kind(const nlohmann::json& value);

}  // namespace varnica::shell
