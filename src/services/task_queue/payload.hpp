// Reading and writing task payloads: JSON objects stored as compact text. A key counts only
// when it holds the JSON type asked for. Pure functions, safe on any thread.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::task_queue {

// The JSON value of a stored payload text; JSON null when the text does not parse.
nlohmann::json parse_payload(std::string_view text);

// Compact JSON with the keys of every object in ascending byte order; the empty text when
// the value cannot be written (invalid UTF-8 in a text).
std::string payload_to_text(const nlohmann::json& payload);

// The key's value when it is a JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> payload_int(const nlohmann::json& payload, std::string_view key);
// The key's value when it is a JSON text.
std::optional<std::string> payload_text(const nlohmann::json& payload, std::string_view key);
// The key's value when it is a JSON boolean, else `fallback`.
bool payload_bool(const nlohmann::json& payload, std::string_view key, bool fallback);

}  // namespace varnica::services::task_queue
