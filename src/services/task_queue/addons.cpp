/*
 * Turns an add-on's state into text and builds the address and headers of a request to its
 * sidecar, asking the functions held by the lookup.
 */
#include "services/task_queue/addons.hpp"

#include <nlohmann/json.hpp>

namespace varnica::services::task_queue {

std::string addon_status_text(const AddonStatus& status) {
  switch (status.state) {
    case AddonState::NotInstalled: return "NotInstalled";
    case AddonState::Installed: return "Installed";
    case AddonState::Starting: return "Starting";
    case AddonState::Running: return "Running";
    case AddonState::Stopping: return "Stopping";
    case AddonState::Repairing: return "Repairing";
    case AddonState::Stopped: return "Stopped";
    case AddonState::Error: break;
  }
  // The error state leaves the switch by break and lands here. Dumping the reason as JSON adds
  // quotes and escapes, and the replace handler keeps invalid UTF-8 from throwing.
  return "Error(" + nlohmann::json(status.error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

std::string sidecar_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::vector<std::pair<std::string, std::string>> AddonLookup::json_headers(std::string_view addon_id) const {
  const auto token = token_of(addon_id);
  // Without a token the header is left out, not sent empty.
  if (!token) return {{"Content-Type", "application/json"}};
  return {{"Content-Type", "application/json"}, {std::string(kSidecarTokenHeader), *token}};
}

}  // namespace varnica::services::task_queue
