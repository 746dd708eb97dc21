// The queue's view of the add-on manager: the status of an add-on by catalog id and the
// base URL of its running sidecar. The composition root gives the functions; without them
// every add-on counts as not installed. All may be called from any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::services::task_queue {

inline constexpr std::string_view kAutoTaggerAddon = "auto-tagger";
inline constexpr std::string_view kAgeDetectorAddon = "age-detector";
// Every request to a sidecar carries its launch's token in this header.
inline constexpr std::string_view kSidecarTokenHeader = "X-Varnica-Sidecar-Token";

enum class AddonState { NotInstalled, Installed, Starting, Running, Stopping, Repairing, Stopped, Error };

struct AddonStatus {
  AddonState state = AddonState::NotInstalled;
  std::string error;  // the reason, for AddonState::Error
};

// "Running", "Stopped", ... and for an error "Error(" the quoted, escaped reason ")".
std::string addon_status_text(const AddonStatus& status);

struct AddonLookup {
  std::function<AddonStatus(std::string_view addon_id)> status;
  std::function<std::optional<std::string>(std::string_view addon_id)> base_url;
  // The secret the running sidecar expects in kSidecarTokenHeader.
  std::function<std::optional<std::string>(std::string_view addon_id)> token;
  // Starts the add-on's sidecar again when it ended without being asked to; true when this
  // call started it and it now runs. Blocks for the start.
  std::function<bool(std::string_view addon_id)> restart;

  AddonStatus status_of(std::string_view addon_id) const { return status ? status(addon_id) : AddonStatus{}; }
  std::optional<std::string> url_of(std::string_view addon_id) const {
    return base_url ? base_url(addon_id) : std::nullopt;
  }
  std::optional<std::string> token_of(std::string_view addon_id) const {
    return token ? token(addon_id) : std::nullopt;
  }
  bool restart_exited(std::string_view addon_id) const { return restart ? restart(addon_id) : false; }
  // Content-Type JSON and the sidecar's token, the headers of a JSON request to it.
  std::vector<std::pair<std::string, std::string>> json_headers(std::string_view addon_id) const;
  bool is_running(std::string_view addon_id) const { return status_of(addon_id).state == AddonState::Running; }
};

// `base` without trailing "/" followed by `path`.
std::string sidecar_url(std::string_view base, std::string_view path);

}  // namespace varnica::services::task_queue
