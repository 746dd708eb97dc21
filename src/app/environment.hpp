// What the process takes from its environment at start-up: the data directory, the HTTP port,
// the web front end's folder and the paired-server credential path. Pure reads of the
// environment and the file system; safe from any thread once start-up has run.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnica::app {

inline constexpr std::uint16_t kDefaultHttpPort = 8790;

// VARNICA_PORTABLE_DATA as given (when set and valid UTF-8), else the roaming application-data
// folder ($XDG_DATA_HOME, else ~/.local/share; "." when neither is known) joined with ".varnica".
std::filesystem::path resolve_data_dir();

// The port VARNICA_PORT names; 8790 when unset or not a valid non-zero port.
std::uint16_t resolve_http_port();
// The rule of resolve_http_port applied to one text: an optional "+", then decimal digits
// only, at most 65535 and not 0; anything else gives 8790.
std::uint16_t parse_http_port(std::optional<std::string_view> text);

// VARNICA_LOCAL_IP_PROBE: the address whose route tells the machine's local address, in place
// of the public default; nothing when unset or empty.
std::optional<std::string> resolve_local_ip_probe();

// VARNICA_SSDP_DESTINATION, "address:port": where the UPnP gateway search is sent in place of
// the SSDP multicast group; nothing when unset or not of that form (a port from 1 to 65535).
std::optional<std::pair<std::string, std::uint16_t>> resolve_ssdp_destination();

// VARNICA_TAG_GUARDIAN_WAIT_MS: the tag guardian's wait before its first sweep and between
// sweeps, in milliseconds (decimal digits, not 0); nothing when unset or not of that form.
std::optional<std::chrono::milliseconds> resolve_tag_guardian_wait();

// VARNICA_TASK_RETRY_MAX_MS: the longest pause of the task queue between tries of a write that
// fails (a full disk), in the same form.
std::optional<std::chrono::milliseconds> resolve_task_retry_max();

// "frontend/dist" beside the executable, else one folder up, else nothing.
std::optional<std::filesystem::path> find_frontend_dir();
std::optional<std::filesystem::path> find_frontend_dir_for(const std::filesystem::path& executable);

// The data directory (as resolve_data_dir) / ".credentials" / "paired-server-credentials.json".
// Creates nothing.
std::filesystem::path paired_credentials_path();

// The debug form of an optional path in the start-up log: Some("...") with backslashes and
// double quotes escaped, or None.
std::string optional_path_debug_form(const std::optional<std::filesystem::path>& path);

}  // namespace varnica::app
