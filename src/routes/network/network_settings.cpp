/*
 * Reads, reports and changes the network section of the settings file. Both handlers start from
 * read_network_settings, which lays the stored section over the defaults. The report adds the
 * detected address and a URL built from the port that advertised_port chooses. An update applies
 * the fields of the request to a copy in memory and writes the section only after all of them have
 * passed, then tells the caller that a restart is required.
 */
#include "routes/network/routes.hpp"

#include "app/settings.hpp"
#include "app/state.hpp"
#include "routes/settings/sections.hpp"
#include "services/local_ip.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace varnica::routes::network {
using nlohmann::json;

namespace {

// The accepted values, also listed in this order in the refusal message.
constexpr std::array<std::string_view, 4> kAuthRequiredLevels = {"none", "public", "local_network",
                                                                 "always"};

json network_defaults() {
  return {{"allow_settings_local_network", false},
          {"auth_required_level", "local_network"},
          {"local_network_enabled", false},
          {"local_port", 8790},
          {"public_network_enabled", false},
          {"public_port", 8791},
          {"upnp_enabled", false}};
}

constexpr std::int64_t kMinLocalPort = 1;
constexpr std::int64_t kMaxLocalPort = 65535;

// A missing key and a value of another type, such as 1 or "true", both count as false.
bool is_true(const json& settings, const char* key) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Falls back to the plain defaults when the file's content or its network section is not an
// object.
json read_network_settings(const std::filesystem::path& root) {
  json settings = network_defaults();
  const json stored = app::load_settings_file(root);
  if (!stored.is_object()) return settings;
  const auto section = stored.find("network");
  if (section == stored.end() || !section->is_object()) return settings;
  // Stored values win without a check of their type, and keys unknown to the defaults are kept.
  // Readers such as is_true and advertised_port therefore test the type themselves.
  for (const auto& [key, value] : section->items()) settings[key] = value;
  return settings;
}

std::uint16_t advertised_port(const json& settings, std::uint16_t listening_port) {
  const auto it = settings.find("local_port");
  if (it == settings.end() || !it->is_number_integer()) return listening_port;
  // Port 0 or a number beyond 16 bits names no port a device could reach.
  const std::int64_t v = it->is_number_unsigned() && it->get<std::uint64_t>() > kMaxLocalPort
                             ? -1
                             : it->get<std::int64_t>();
  // A stored 8080 is returned as it is. 70000 has become -1 above and -5 stays negative, so both
  // fail the range and give listening_port. The unsigned comparison comes first because a huge
  // value could wrap into the range when read as signed.
  return v >= kMinLocalPort && v <= kMaxLocalPort ? static_cast<std::uint16_t>(v) : listening_port;
}

// Has three outcomes: an error for a wrong type or range, an empty optional for an absent field,
// or the number. 0 and 65535 pass, 65536 is refused.
http::Read<std::optional<std::uint16_t>> optional_u16(const http::JsonFields& fields,
                                                      std::string_view key) {
  auto v = fields.optional_i64(key);
  if (!v) return v.error();
  if (!*v) return std::optional<std::uint16_t>();
  if (**v < 0 || **v > std::numeric_limits<std::uint16_t>::max()) {
    return http::json_shape_refusal(
        fmt::format("invalid value: integer `{}`, expected u16 for `{}`", **v, key));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(**v));
}

AppResult<http::Response> get_network_config(const http::Request&, app::AppState& state) {
  json settings = read_network_settings(state.data_dir());
  const auto local_ip = services::detect_local_ip(state.local_ip_probe_address);
  json all = json::array();
  if (auto again = services::detect_local_ip(state.local_ip_probe_address)) all.push_back(*again);
  json local_url;
  // Stays null unless an address was detected and local access is switched on.
  if (local_ip && is_true(settings, "local_network_enabled")) {
    local_url = fmt::format("http://{}:{}", *local_ip, advertised_port(settings, state.port));
  }
  // Reports the port that is advertised rather than the raw number, so the settings agree with
  // local_url. A value that is not a number is passed on as stored.
  const auto stored_port = settings.find("local_port");
  if (stored_port != settings.end() && stored_port->is_number()) {
    settings["local_port"] = advertised_port(settings, state.port);
  }
  json upnp_status;
  if (is_true(settings, "upnp_enabled"))
    upnp_status = {{"external_ip", nullptr}, {"gateway_found", false}};
  return http::json_response({{"all_local_ips", all},
                              {"local_ip", local_ip ? json(*local_ip) : json()},
                              {"local_url", local_url},
                              {"public_url", nullptr},
                              {"settings", settings},
                              {"upnp_status", upnp_status}});
}

AppResult<http::Response> update_network_config(const http::Request& request,
                                                app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  // Starting from the merged settings means that fields left out of the request keep their value,
  // and that defaults end up in the file as well.
  json current = read_network_settings(state.data_dir());
  for (const char* key : {"local_network_enabled", "public_network_enabled"}) {
    auto flag = fields->optional_boolean(key);
    if (!flag) return flag.error();
    // The outer optional tells whether the field was sent, so an explicit false is stored and an
    // absent field changes nothing.
    if (*flag) current[key] = **flag;
  }
  auto local_port = fields->optional_i64("local_port");
  if (!local_port) return local_port.error();
  if (*local_port) {
    if (**local_port < kMinLocalPort || **local_port > kMaxLocalPort)
      return AppError::bad_request("local_port must be between 1 and 65535");
    current["local_port"] = **local_port;
  }
  auto public_port = optional_u16(*fields, "public_port");
  if (!public_port) return public_port.error();
  if (*public_port) current["public_port"] = **public_port;
  auto level = fields->optional_text("auth_required_level");
  if (!level) return level.error();
  // These flags are read before the level's value is checked, so a flag of the wrong type is
  // reported ahead of an unknown level.
  std::array<std::optional<bool>, 2> tail;
  const std::array<const char*, 2> tail_keys = {"upnp_enabled", "allow_settings_local_network"};
  for (std::size_t i = 0; i < tail.size(); ++i) {
    auto flag = fields->optional_boolean(tail_keys[i]);
    if (!flag) return flag.error();
    tail[i] = *flag;
  }
  if (*level) {
    if (std::find(kAuthRequiredLevels.begin(), kAuthRequiredLevels.end(), **level) ==
        kAuthRequiredLevels.end()) {
      return AppError::bad_request(
          fmt::format("Invalid auth_required_level: {}. Must be one of: {}", **level,
                      fmt::join(kAuthRequiredLevels, ", ")));
    }
    current["auth_required_level"] = **level;
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i]) current[tail_keys[i]] = *tail[i];
  }
  // Every refusal above returns before the file is touched. The section is replaced as a whole,
  // while the other sections stay as edit_settings loaded them.
  VARNICA_TRY(settings::edit_settings(state.data_dir(), [&](json& stored) -> AppResult<bool> {
    if (!stored.is_object()) return AppError::internal(std::string(settings::kSettingsNotObject));
    stored["network"] = current;
    return true;
  }));
  return http::json_response(
      {{"restart_required", true}, {"settings", current}, {"success", true}});
}

}  // namespace varnica::routes::network
