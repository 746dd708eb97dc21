/*
 * Turns environment variables and the executable's location into start-up values. Variables pass
 * through one reader that treats invalid UTF-8 as unset, so the resolvers built on it decide only
 * what an empty or malformed value means: a default for the port, nothing for the optional
 * overrides. No result is cached, so a later call sees a changed environment.
 */
#include "app/environment.hpp"

#include "core/utf8.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  // Copied because a later change to the environment may overwrite the text getenv points at.
  return std::string(value);
}

std::optional<fs::path> roaming_app_data_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) return fs::path(*xdg);
  if (auto home = env_text("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

bool has_frontend_dist(const fs::path& folder) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder count as false instead of
  // throwing.
  return fs::is_directory(folder / "frontend" / "dist", ec);
}

}  // namespace

fs::path resolve_data_dir() {
  // Used as given even when empty, unlike XDG_DATA_HOME and HOME, where empty counts as unset.
  if (auto portable = env_text("VARNICA_PORTABLE_DATA")) return fs::path(*portable);
  return roaming_app_data_dir().value_or(fs::path(".")) / ".varnica";
}

std::uint16_t parse_http_port(std::optional<std::string_view> text) {
  if (!text) return kDefaultHttpPort;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultHttpPort;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultHttpPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next step and cannot overflow
    // 32 bits. "70000" is refused at its fifth digit, while "0080" gives 80.
    if (value > 65535) return kDefaultHttpPort;
  }
  return value == 0 ? kDefaultHttpPort : static_cast<std::uint16_t>(value);
}

std::uint16_t resolve_http_port() {
  const auto text = env_text("VARNICA_PORT");
  return parse_http_port(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::optional<std::string> resolve_local_ip_probe() {
  auto text = env_text("VARNICA_LOCAL_IP_PROBE");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

namespace {

// A positive count of milliseconds in decimal digits; nothing when unset or not of that form.
std::optional<std::chrono::milliseconds> env_milliseconds(const char* name) {
  const auto text = env_text(name);
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // Parsing must consume the whole text: "250" gives 250 ms, but "250ms" stops at "m" and is
  // refused, as are a sign, a leading space and a number too large for 32 bits.
  if (ec != std::errc() || end != text->data() + text->size() || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::optional<std::chrono::milliseconds> resolve_tag_guardian_wait() {
  return env_milliseconds("VARNICA_TAG_GUARDIAN_WAIT_MS");
}

std::optional<std::chrono::milliseconds> resolve_task_retry_max() {
  return env_milliseconds("VARNICA_TASK_RETRY_MAX_MS");
}

std::optional<std::pair<std::string, std::uint16_t>> resolve_ssdp_destination() {
  const auto text = env_text("VARNICA_SSDP_DESTINATION");
  if (!text) return std::nullopt;
  // The last colon separates the port, so "a:b:1900" gives "a:b" and 1900. A colon in first place
  // would leave an empty address.
  const auto colon = text->rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string_view port_text = std::string_view(*text).substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return std::make_pair(text->substr(0, colon), static_cast<std::uint16_t>(port));
}

std::optional<fs::path> find_frontend_dir_for(const fs::path& executable) {
  if (!executable.has_parent_path()) return std::nullopt;
  const fs::path folder = executable.parent_path();
  if (has_frontend_dist(folder)) return folder / "frontend" / "dist";
  // The parent of a root folder is the root itself, so the comparison avoids searching the same
  // folder twice.
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      has_frontend_dist(folder.parent_path())) {
    return folder.parent_path() / "frontend" / "dist";
  }
  return std::nullopt;
}

std::optional<fs::path> find_frontend_dir() {
  std::error_code ec;
  // The link names the running binary itself, so the search does not depend on the working
  // directory.
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return find_frontend_dir_for(executable);
}

fs::path paired_credentials_path() {
  return resolve_data_dir() / ".credentials" / "paired-server-credentials.json";
}

std::string optional_path_debug_form(const std::optional<fs::path>& path) {
  if (!path) return "None";
  std::string out = "Some(\"";
  for (char c : path->string()) {
    // The path a"b comes out as Some("a\"b").
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace varnica::app
