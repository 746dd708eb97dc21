/*
 * Turns stored task text into JSON and back without letting a JSON exception escape, and reads
 * single keys out of it by type. A text that does not parse becomes JSON null, which member()
 * treats like a missing key, so the typed readers need no check of their own.
 */
#include "services/task_queue/payload.hpp"

#include <limits>

namespace varnica::services::task_queue {

namespace {

const nlohmann::json* member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json parse_payload(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::json() : value;
}

std::string payload_to_text(const nlohmann::json& payload) {
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::optional<std::int64_t> payload_int(const nlohmann::json& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (value == nullptr) return std::nullopt;
  // A non-negative number is parsed as unsigned, and is_number_integer() is true for it as well,
  // so this branch has to come first: 9223372036854775808 is refused here instead of wrapping to a
  // negative value.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> payload_text(const nlohmann::json& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool payload_bool(const nlohmann::json& payload, std::string_view key, bool fallback) {
  const auto* value = member(payload, key);
  if (value == nullptr || !value->is_boolean()) return fallback;
  return value->get<bool>();
}

}  // namespace varnica::services::task_queue
