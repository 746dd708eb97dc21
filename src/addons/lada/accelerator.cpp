/*
 * Decides which accelerator the LADA add-on can use and whether its installed runtime has proven
 * that it works. Procfs and sysfs are reduced to a plain observation, which the selection weighs
 * against the preference and the compatibility table to give a package or a reason for refusal. On
 * the other path the runtime's report is parsed and then judged into a readiness verdict, and the
 * host is observed again when the report says no accelerator was available. The functions share no
 * mutable state.
 */
#include "addons/lada/accelerator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;
using S = LadaReadinessStatus;

constexpr std::string_view kNoAccelerator =
    "No supported NVIDIA CUDA or Intel XPU accelerator was detected";

// Reads to the end of the stream and does not ask for the size first, since procfs files commonly
// report a size of zero. An empty file gives an empty text, while one that cannot be opened gives
// nothing.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string first_line(const std::string& text) {
  const auto end = text.find('\n');
  std::string line = text.substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// A sysfs attribute as text without its line break ("0x10de").
std::string attribute(const fs::path& device, std::string_view name) {
  // A missing attribute reads as an empty text, which matches no class prefix or vendor.
  return first_line(read_small_file(device / name).value_or(""));
}

bool has_render_node(const fs::path& device) {
  std::error_code ec;
  // A device without a drm folder sets ec and the loop body never runs. "renderD128" counts as a
  // render node, "card0" does not.
  for (fs::directory_iterator it(device / "drm", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string cut(const std::optional<std::string>& text) {
  return summarize_probe_text(*text);
}

}  // namespace

AcceleratorObservation observe_lada_accelerators(const fs::path& root) {
  AcceleratorObservation o;
#if defined(__linux__) && defined(__x86_64__)
  // The NVIDIA kernel module provides this file while it is loaded, so being able to open it is
  // the test for the driver, even if its first line were empty.
  if (const auto version = read_small_file(root / "proc/driver/nvidia/version")) {
    o.nvidia_driver_present = true;
    o.nvidia_driver_version = first_line(*version);
  }
  std::optional<std::string> intel_without_node;
  std::error_code ec;
  for (fs::directory_iterator it(root / "sys/bus/pci/devices", ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path device = it->path();
    // Display controllers only (PCI class 0x03xxxx).
    if (attribute(device, "class").rfind("0x03", 0) != 0) continue;
    const std::string vendor = attribute(device, "vendor");
    std::error_code link_ec;
    // The link's target ends in the driver's name, so "drivers/i915" gives "i915". An unbound
    // device has no link, and the failed read gives an empty name without a throw.
    const auto driver = fs::read_symlink(device / "driver", link_ec).filename().string();
    if (vendor == "0x10de") {
      o.nvidia_device_present = true;
    } else if (vendor == "0x8086") {
      o.intel_device_present = true;
      if (driver.empty()) continue;
      if (has_render_node(device)) {
        // A device with a render node overrides what was noted before, so the driver name and
        // render_node_present describe the same device. With "i915" lacking a node and "xe" having
        // one, the result is "xe" in either scan order.
        o.intel_kernel_driver = driver;
        o.render_node_present = true;
      } else if (!o.intel_kernel_driver) {
        intel_without_node = driver;
      }
    }
  }
  if (!o.render_node_present && intel_without_node) o.intel_kernel_driver = intel_without_node;
  if (o.nvidia_device_present && !o.nvidia_driver_present) {
    o.nvidia_reason = "An NVIDIA GPU is present, but the NVIDIA driver is not loaded";
  }
  // Without a driver there can be no render node, so the missing driver is named first as the
  // underlying cause.
  if (o.intel_device_present && !o.intel_kernel_driver) {
    o.xpu_reason = "An Intel GPU is present, but no kernel driver is bound to it";
  } else if (o.intel_device_present && !o.render_node_present) {
    o.xpu_reason = fmt::format("The Intel GPU driven by {} has no render node",
                               *o.intel_kernel_driver);
  }
#else
  (void)root;
#endif
  return o;
}

std::optional<std::uint32_t> nvidia_driver_major(std::string_view version) {
  std::size_t i = 0;
  while (i < version.size()) {
    const auto is_run = [&](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (!is_run(version[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < version.size() && is_run(version[j])) ++j;
    const std::string_view run = version.substr(i, j - i);
    i = j;
    const auto dot = run.find('.');
    // In "x86_64 Kernel Module 550.54.14" the runs "86" and "64" hold no dot and are skipped;
    // "550.54.14" has its dot at index 3, so "550" is parsed and 550 returned.
    if (dot == std::string_view::npos || dot == 0) continue;
    std::uint32_t major = 0;
    const auto [end, err] = std::from_chars(run.data(), run.data() + dot, major);
    // A number too large for 32 bits fails here, and the search goes on with the next run.
    if (err == std::errc() && end == run.data() + dot) return major;
  }
  return std::nullopt;
}

std::variant<AcceleratorSelection, SelectionFailure> select_lada_accelerator(
    const AcceleratorObservation& o, LadaBackendPreference preference,
    const LadaBackendCompatibility& table) {
  const auto major = o.nvidia_driver_version ? nvidia_driver_major(*o.nvidia_driver_version)
                                             : std::nullopt;
  // A version that yields no major number never fits, since it cannot be compared. With a table
  // minimum of 550, for instance, 550 fits and 549 does not.
  const bool cuda_fits =
      o.nvidia_driver_present && major && *major >= table.cuda.minimum_driver_major;
  const bool xpu_fits = o.intel_kernel_driver &&
                        contains(table.xpu.kernel_drivers, *o.intel_kernel_driver) &&
                        o.render_node_present;
  using P = LadaBackendPreference;
  // CUDA goes first: when both fit, Auto and Cuda take CUDA, and Xpu takes XPU. An explicit
  // preference never falls back to the other backend.
  const bool take_cuda = cuda_fits && preference != P::Xpu;
  const bool take_xpu = !take_cuda && xpu_fits && preference != P::Cuda;
  if (take_cuda) {
    return AcceleratorSelection{LadaBackend::Cuda, table.cuda.package, table.cuda.variant,
                                *o.nvidia_driver_version};
  }
  if (take_xpu) {
    return AcceleratorSelection{LadaBackend::Xpu, table.xpu.package, std::nullopt,
                                *o.intel_kernel_driver};
  }
  // Separates absent hardware from hardware with an unsuitable driver. With preference Cuda on a
  // host that has only an Intel GPU, detected is false and the answer is AcceleratorUnavailable.
  const bool detected = preference == P::Cuda  ? o.nvidia_device_present
                        : preference == P::Xpu ? o.intel_device_present
                                               : o.nvidia_device_present || o.intel_device_present;
  if (!detected) return SelectionFailure{S::AcceleratorUnavailable, std::string(kNoAccelerator)};
  const std::string version = o.nvidia_driver_version.value_or("unknown");
  std::optional<std::string> reason;
  if (preference == P::Cuda) {
    if (o.nvidia_driver_present) {
      reason = fmt::format(
          "NVIDIA driver {} is installed, but this {} bundle requires driver {} or newer", version,
          table.cuda.variant, table.cuda.minimum_driver_major);
    } else {
      reason = o.nvidia_reason;
    }
  } else if (preference == P::Xpu) {
    // Empty when the Intel GPU has a driver and a render node but the table does not list that
    // driver; the general text at the end then serves.
    reason = o.xpu_reason;
  } else if (o.nvidia_reason) {
    // Under Auto a missing NVIDIA driver is named before an Intel problem, and an Intel problem
    // before an NVIDIA driver that does not fit.
    reason = o.nvidia_reason;
  } else if (o.xpu_reason) {
    reason = o.xpu_reason;
  } else if (o.nvidia_driver_present) {
    reason = fmt::format("NVIDIA driver {} is incompatible with the available {} bundle", version,
                         table.cuda.variant);
  }
  return SelectionFailure{S::IncompatibleDriver,
                          reason.value_or("A detected accelerator has no compatible driver")};
}

SelectionFailure recheck_lada_accelerator(const AcceleratorObserver& observe,
                                          LadaBackendPreference preference,
                                          const LadaBackendCompatibility& table) {
  const auto selection = select_lada_accelerator(observe(), preference, table);
  if (const auto* failure = std::get_if<SelectionFailure>(&selection)) return *failure;
  return {S::IncompatibleDriver,
          "The selected accelerator is present, but the installed runtime could not use its "
          "driver"};
}

Result<SidecarProbeReport, std::string> parse_sidecar_probe_report(const Json& value) {
  const auto r = VARNICA_TRY(RecordReader::open(
      value, "struct SidecarProbeReport",
      {"addon_version", "protocol_version", "upstream_revision", "revision_compatible",
       "model_revision", "model_revision_compatible", "weights_ready", "requested_backend",
       "active_backend", "ready", "reason", "issues", "backend_evidence", "model_evidence",
       "model_error", "backend_error"}));
  SidecarProbeReport out;
  // Fields looked up with find may be absent and keep their defaults: an empty version, no issues,
  // null evidence. An absent version passes the parse but then differs from a non-empty pin in
  // judge_lada_probe_report.
  if (r.find("addon_version")) out.addon_version = VARNICA_TRY(r.text("addon_version"));
  out.protocol_version = VARNICA_TRY(r.u32("protocol_version"));
  out.upstream_revision = VARNICA_TRY(r.text("upstream_revision"));
  out.revision_compatible = VARNICA_TRY(r.boolean("revision_compatible"));
  out.model_revision = VARNICA_TRY(r.text("model_revision"));
  out.model_revision_compatible = VARNICA_TRY(r.boolean("model_revision_compatible"));
  out.weights_ready = VARNICA_TRY(r.boolean("weights_ready"));
  out.requested_backend = VARNICA_TRY(r.text("requested_backend"));
  if (const auto active = VARNICA_TRY(r.optional_text("active_backend"))) {
    // An empty value means no active backend, but an unknown name rejects the whole report: "cuda"
    // is accepted, "rocm" fails.
    out.active_backend = parse_backend(*active);
    if (!out.active_backend) {
      return fmt::format("unknown variant `{}`, expected `cuda` or `xpu`", *active);
    }
  }
  out.ready = VARNICA_TRY(r.boolean("ready"));
  out.reason = VARNICA_TRY(r.optional_text("reason"));
  if (r.find("issues")) out.issues = VARNICA_TRY(r.texts("issues"));
  if (const Json* v = r.find("backend_evidence")) out.backend_evidence = *v;
  if (const Json* v = r.find("model_evidence")) out.model_evidence = *v;
  out.model_error = VARNICA_TRY(r.optional_text("model_error"));
  out.backend_error = VARNICA_TRY(r.optional_text("backend_error"));
  return out;
}

Json probe_report_json(const SidecarProbeReport& r) {
  // An empty optional is written as null, so its key stays in the output.
  const auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? Json(*t) : Json(nullptr);
  };
  Json out = {
      {"addon_version", r.addon_version},
      {"protocol_version", r.protocol_version},
      {"upstream_revision", r.upstream_revision},
      {"revision_compatible", r.revision_compatible},
      {"model_revision", r.model_revision},
      {"model_revision_compatible", r.model_revision_compatible},
      {"weights_ready", r.weights_ready},
      {"requested_backend", r.requested_backend},
      {"ready", r.ready},
      {"reason", text_or_null(r.reason)},
      {"issues", r.issues},
      {"backend_evidence", r.backend_evidence},
      {"model_evidence", r.model_evidence},
      {"model_error", text_or_null(r.model_error)},
      {"backend_error", text_or_null(r.backend_error)},
  };
  serialize_active_backend_field(out, r.active_backend);
  return out;
}

// The first check that applies decides, in this order: a contradiction with the exit status,
// identity, proof of a working backend, then the cause of failure. Only the proof gives Ready.
LadaReadiness judge_lada_probe_report(const SidecarProbeReport& report, const ProbeExit& exit,
                                      const LadaDeployment& deployment,
                                      LadaBackendPreference preference,
                                      const LadaReleaseIdentityPins& pins,
                                      const AcceleratorObserver& observe) {
  const auto verdict = [&](S status, std::optional<std::string> reason) {
    return LadaReadiness::of(status, std::move(reason), preference);
  };
  // A failed exit with ready false goes on, since the report may then explain the failure itself.
  if (!exit.success && report.ready) {
    return verdict(S::RuntimeFailure,
                   fmt::format("LADA runtime probe reported ready but exited with status {}",
                               exit.code ? std::to_string(*exit.code) : "unknown"));
  }
  // The report's own compatibility flags do not suffice; its values must also equal the pins. The
  // length tests keep an empty or shortened pin from matching an equally short text.
  const bool identity =
      report.addon_version == pins.addon_version &&
      report.protocol_version == pins.protocol_version &&
      report.upstream_revision.size() == 40 && report.upstream_revision == pins.upstream_revision &&
      report.revision_compatible && report.model_revision.size() == 40 &&
      report.model_revision == pins.model_revision && report.model_revision_compatible &&
      report.weights_ready;
  if (!identity) {
    return verdict(S::RepairRequired,
                   "The installed LADA protocol, source, or model files failed verification; "
                   "repair the add-on");
  }
  const auto flag = [](const Json& evidence, const char* key) {
    // The type is tested before get<bool>, which throws on other types, and the key before
    // operator[], which must not meet a missing key on a const value. A text "true" counts as
    // false.
    return evidence.is_object() && evidence.contains(key) && evidence[key].is_boolean() &&
           evidence[key].get<bool>();
  };
  const auto& be = report.backend_evidence;
  // The report must agree with itself, the deployment and the preference. With Auto and a CUDA
  // deployment, active_backend and the evidence's active field must both say cuda; evidence naming
  // xpu fails the proof. The order of terms matters, because active_backend is tested before it is
  // dereferenced.
  const bool proven =
      report.ready && flag(be, "tensor_operation") &&
      flag(report.model_evidence, "model_path_operation") &&
      report.requested_backend == preference_text(preference) && report.active_backend &&
      *report.active_backend == deployment.selected_backend &&
      (preference == LadaBackendPreference::Auto ||
       preference_text(preference) == backend_text(*report.active_backend)) &&
      be.contains("active") && be["active"].is_string() &&
      be["active"].get<std::string>() == backend_text(*report.active_backend);
  if (proven) {
    LadaReadiness ready = verdict(S::Ready, std::nullopt);
    ready.active_backend = report.active_backend;
    ready.probe_evidence = probe_report_json(report);
    return ready;
  }
  std::optional<SelectionFailure> recheck;
  if (contains(report.issues, "accelerator_unavailable")) {
    // Measures the host against the compatibility table stored with the deployment, so the answer
    // fits the release that was deployed.
    recheck = recheck_lada_accelerator(observe, preference, deployment.backend_compatibility);
  }
  // The backend's own error outranks the host recheck, and the recheck outranks the model error
  // and the report's general reason.
  if (report.backend_error) return verdict(S::RuntimeFailure, cut(report.backend_error));
  if (recheck) return verdict(recheck->status, recheck->reason);
  const bool repair = contains(report.issues, "weights_invalid") ||
                      contains(report.issues, "incompatible_protocol") ||
                      contains(report.issues, "incompatible_revision");
  // This sentence stays when the report gives neither a model error nor a reason; of the two, the
  // model error goes first.
  std::string reason = "The LADA runtime probe did not prove an active accelerator";
  if (report.model_error) {
    reason = cut(report.model_error);
  } else if (report.reason) {
    reason = cut(report.reason);
  }
  return verdict(repair ? S::RepairRequired : S::RuntimeFailure, std::move(reason));
}

}  // namespace varnica::addons::lada
