// The accelerator decisions of the restoration add-on: what the host shows of its NVIDIA
// and Intel accelerators, which package of the release can run on it, and the verdict on
// the runtime's probe report. Pure functions except the observation, which reads the
// host's procfs and sysfs (under a root the caller may move, for tests). Any thread.
#pragma once
#include "addons/lada/deployment.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace varnica::addons::lada {

struct AcceleratorObservation {
  std::optional<std::string> nvidia_driver_version;
  std::optional<std::string> nvidia_reason;
  bool nvidia_device_present = false;
  bool nvidia_driver_present = false;
  std::optional<std::string> intel_kernel_driver;
  std::optional<std::string> xpu_reason;
  bool intel_device_present = false;
  bool render_node_present = false;
};

struct AcceleratorSelection {
  LadaBackend accelerator = LadaBackend::Cuda;
  std::string package;
  std::optional<std::string> variant;
  std::string driver;
};

struct SelectionFailure {
  LadaReadinessStatus status = LadaReadinessStatus::AcceleratorUnavailable;
  std::string reason;
};

// The host's accelerators as procfs and sysfs under `root` show them ("/" for this host):
// the NVIDIA driver's proc/driver/nvidia/version, and the display controllers of
// sys/bus/pci/devices with their vendor, kernel driver and render nodes.
AcceleratorObservation observe_lada_accelerators(const std::filesystem::path& root = "/");

// The major number of an NVIDIA driver version text: the first run of digits and dots that
// holds a dot and starts with a 32-bit number.
std::optional<std::uint32_t> nvidia_driver_major(std::string_view version);

std::variant<AcceleratorSelection, SelectionFailure> select_lada_accelerator(
    const AcceleratorObservation& observation, LadaBackendPreference preference,
    const LadaBackendCompatibility& table);

// The identity a report must confirm: the accepted version and protocol, the pinned
// revisions.
struct LadaReleaseIdentityPins {
  std::string addon_version;
  std::uint32_t protocol_version = 0;
  std::string upstream_revision;
  std::string model_revision;
};

struct SidecarProbeReport {
  SidecarProbeReport() = default;  // not an aggregate: a text must not convert to it
  std::string addon_version;
  std::uint32_t protocol_version = 0;
  std::string upstream_revision;
  bool revision_compatible = false;
  std::string model_revision;
  bool model_revision_compatible = false;
  bool weights_ready = false;
  std::string requested_backend;
  std::optional<LadaBackend> active_backend;
  bool ready = false;
  std::optional<std::string> reason;
  std::vector<std::string> issues;
  Json backend_evidence;
  Json model_evidence;
  std::optional<std::string> model_error;
  std::optional<std::string> backend_error;
};

// Reads one report (object or positional array); the reader's error text otherwise.
Result<SidecarProbeReport, std::string> parse_sidecar_probe_report(const Json& value);
// The sixteen keys as a JSON value (ascending order when written).
Json probe_report_json(const SidecarProbeReport& report);

struct ProbeExit {
  std::optional<int> code;  // none when the process ended through a signal
  bool success = false;
};

// The host seen at the moment of a decision; replaced in tests.
using AcceleratorObserver = std::function<AcceleratorObservation()>;

// Selection on the host as it is now: a failure as it stands, a fit as the driver the
// runtime could not use.
SelectionFailure recheck_lada_accelerator(const AcceleratorObserver& observe,
                                          LadaBackendPreference preference,
                                          const LadaBackendCompatibility& table);

LadaReadiness judge_lada_probe_report(const SidecarProbeReport& report, const ProbeExit& exit,
                                      const LadaDeployment& deployment,
                                      LadaBackendPreference preference,
                                      const LadaReleaseIdentityPins& pins,
                                      const AcceleratorObserver& observe);

}  // namespace varnica::addons::lada
