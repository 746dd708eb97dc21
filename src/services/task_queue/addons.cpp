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
  return "Error(" + nlohmann::json(status.error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

std::string sidecar_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace varnica::services::task_queue
