// The fixed catalog of the eight add-ons and the status vocabulary of their runtime state.
// The catalog is built on first use and never changes; read it from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace varnica::addons {

// The log target of the add-on manager and its installs.
inline constexpr std::string_view kManagerTarget = "varnica_lib::addons::manager";

enum class AddonRuntime { Sidecar, Builtin };
enum class AddonInstallation { PythonVenv, ManagedBundle, Builtin };

struct AddonCatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> python_packages;
  std::optional<std::uint16_t> port;  // exactly for the Python sidecars
  AddonRuntime runtime = AddonRuntime::Sidecar;
  AddonInstallation installation = AddonInstallation::PythonVenv;
};

inline constexpr std::string_view kAutoTagger = "auto-tagger";
inline constexpr std::string_view kLada = "lada";

// The eight entries in catalog order.
const std::vector<AddonCatalogEntry>& addon_catalog();

// The entry whose id equals `id` exactly (case-sensitive, untrimmed), or null.
const AddonCatalogEntry* find_catalog_entry(std::string_view id);

std::string_view runtime_name(AddonRuntime runtime);
std::string_view installation_name(AddonInstallation installation);

// The lifecycle status of one add-on; `error` carries the reason of State::Error.
struct AddonStatus {
  enum class State {
    NotInstalled,
    Installed,
    Starting,
    Stopping,
    Repairing,
    Running,
    Stopped,
    Error
  };
  State state = State::NotInstalled;
  std::string error;

  static AddonStatus of(State s) { return {s, {}}; }
  static AddonStatus failed(std::string message) { return {State::Error, std::move(message)}; }
  bool is(State s) const { return state == s; }
  // Starting, stopping and repairing: another change of the add-on is refused meanwhile.
  bool transitional() const {
    return state == State::Starting || state == State::Stopping || state == State::Repairing;
  }
};

// "not_installed", "running", ... and {"error": <message>} for an error.
nlohmann::json status_json(const AddonStatus& status);

}  // namespace varnica::addons
