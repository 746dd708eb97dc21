/*
 * Follows a LADA accelerator from detection to verdict without needing a real GPU. A fake procfs
 * and sysfs tree is turned into an observation, and an observation, a preference and the
 * compatibility table into a selection or a failure. The second half parses probe reports from
 * JSON and judges them against the deployment, the pins and the probe's exit. The two halves meet
 * where a report finds no accelerator: the judge then looks at the host again through an observer
 * the test supplies.
 */
#include "addons/lada/accelerator.hpp"

#include "support/lada_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;
using S = LadaReadinessStatus;
using P = LadaBackendPreference;

// The table is copied out of a temporary deployment, so it stays valid after that deployment is
// gone.
const LadaBackendCompatibility kTable = test::lada_test_deployment("/d").backend_compatibility;

// A fake procfs/sysfs: an NVIDIA driver version file and PCI display controllers.
struct FakeHost {
  // observe_lada_accelerators takes this folder in place of the file system's root, so paths below
  // it are written without a leading slash.
  test::TempDir root;
  // The second line holds a number too, which must not be taken for the driver's version.
  void nvidia_driver(const std::string& version_line) {
    root.write("proc/driver/nvidia/version", version_line + "\nGCC version: 12\n");
  }
  // An empty `driver` leaves out the driver link, which stands for a card that no kernel driver
  // has taken.
  void gpu(const std::string& slot, const std::string& vendor, const std::string& driver,
           bool render_node) {
    const fs::path device = root / ("sys/bus/pci/devices/" + slot);
    root.write("sys/bus/pci/devices/" + slot + "/vendor", vendor + "\n");
    root.write("sys/bus/pci/devices/" + slot + "/class", "0x030000\n");
    if (!driver.empty()) {
      fs::create_directories(root / ("sys/bus/pci/drivers/" + driver));
      fs::create_directory_symlink("../../../bus/pci/drivers/" + driver, device / "driver");
    }
    // The card node is made in either case, so a host without a render node still has a drm folder
    // and only renderD128 is absent.
    fs::create_directories(device / "drm/card0");
    if (render_node) fs::create_directories(device / "drm/renderD128");
  }
};

// Each block builds its own host, so nothing written for one case is seen by the next.
TEST(LadaAccelerators, ObservesFakeHosts) {
  {
    FakeHost host;
    // An empty tree has none of the folders that get searched; that reads as "nothing present" and
    // is no failure.
    EXPECT_FALSE(observe_lada_accelerators(host.root.path()).nvidia_device_present);
    const auto empty = observe_lada_accelerators(host.root.path());
    EXPECT_FALSE(empty.intel_device_present || empty.nvidia_driver_present);
  }
  {
    FakeHost host;
    host.nvidia_driver("NVRM version: NVIDIA UNIX x86_64 Kernel Module  570.86.10  Tue Jan 7");
    host.gpu("0000:01:00.0", "0x10de", "nvidia", true);
    const auto o = observe_lada_accelerators(host.root.path());
    EXPECT_TRUE(o.nvidia_device_present && o.nvidia_driver_present);
    // The version is picked out of the whole "NVRM version" line, in which x86_64 also holds
    // digits.
    EXPECT_EQ(nvidia_driver_major(*o.nvidia_driver_version), 570u);
    EXPECT_FALSE(o.intel_device_present);
  }
  {
    FakeHost host;
    host.gpu("0000:00:02.0", "0x8086", "i915", false);
    const auto o = observe_lada_accelerators(host.root.path());
    EXPECT_TRUE(o.intel_device_present);
    EXPECT_EQ(o.intel_kernel_driver, "i915");
    EXPECT_FALSE(o.render_node_present);
    // The card is found and its driver named, but without a render node the observation also says
    // why XPU cannot be used.
    EXPECT_TRUE(o.xpu_reason);
  }
  {
    FakeHost host;
    host.gpu("0000:00:02.0", "0x8086", "xe", true);
    // This NVIDIA card has no driver link, no render node and no version file, so it counts as
    // present without a driver, with a reason. The render node seen below belongs to the Intel
    // card.
    host.gpu("0000:01:00.0", "0x10de", "", false);
    const auto o = observe_lada_accelerators(host.root.path());
    EXPECT_EQ(o.intel_kernel_driver, "xe");
    EXPECT_TRUE(o.render_node_present);
    EXPECT_TRUE(o.nvidia_device_present);
    EXPECT_FALSE(o.nvidia_driver_present);
    EXPECT_TRUE(o.nvidia_reason);
  }
}

TEST(LadaAccelerators, DriverMajorNumber) {
  // The major number is a run of digits directly before a dot, so "550" alone gives nothing. In
  // the fourth text ".5" has no digits before its dot, 99999999999 does not fit 32 bits and is
  // passed over, and 560.1 gives 560.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"535.104.05", 535u},
      {"NVIDIA UNIX x86_64 Kernel Module 550.54.14", 550u},
      {"550", std::nullopt},
      {".5 99999999999.1 560.1", 560u},
      {"", std::nullopt},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(nvidia_driver_major(text), major) << text;
}

AcceleratorObservation nvidia(const char* version) {
  AcceleratorObservation o;
  o.nvidia_device_present = o.nvidia_driver_present = true;
  o.nvidia_driver_version = version;
  return o;
}

// A missing render node comes with its reason, as in a real observation; the selection hands that
// text on unchanged.
AcceleratorObservation intel(const char* driver, bool node) {
  AcceleratorObservation o;
  o.intel_device_present = true;
  o.intel_kernel_driver = driver;
  o.render_node_present = node;
  if (!node) o.xpu_reason = "no render node";
  return o;
}

TEST(LadaAccelerators, SelectionTable) {
  // A host with both cards, used to show that Auto prefers CUDA while an explicit Xpu is still
  // obeyed.
  AcceleratorObservation both = nvidia("570.86.10");
  both.intel_device_present = both.render_node_present = true;
  both.intel_kernel_driver = "xe";
  // The device is there but no driver version is, so the failure has to carry nvidia_reason
  // instead of naming a version.
  AcceleratorObservation nvidia_no_driver;
  nvidia_no_driver.nvidia_device_present = true;
  nvidia_no_driver.nvidia_reason = "driver not loaded";
  const std::string no_accelerator =
      "No supported NVIDIA CUDA or Intel XPU accelerator was detected";
  // A driver that is too old gets different words for Cuda, which name the required 570, and for
  // Auto, which do not. Version "570" is refused although the number would do, because without a
  // dot no major number is found. A card that is present without a usable driver gives
  // IncompatibleDriver; a host lacking the kind of card asked for gives AcceleratorUnavailable.
  struct Case {
    const char* name;
    AcceleratorObservation o;
    P preference;
    std::optional<LadaBackend> selected;
    S status;  // when nothing is selected
    std::string reason;
  } cases[] = {
      {"570 fits cu128", nvidia("570.86.10"), P::Cuda, LadaBackend::Cuda, {}, ""},
      {"550 is too old", nvidia("550.54.14"), P::Cuda, std::nullopt, S::IncompatibleDriver,
       "NVIDIA driver 550.54.14 is installed, but this cu128 bundle requires driver 570 or newer"},
      {"535 on auto", nvidia("535.104.05"), P::Auto, std::nullopt, S::IncompatibleDriver,
       "NVIDIA driver 535.104.05 is incompatible with the available cu128 bundle"},
      {"no dot in the version", nvidia("570"), P::Cuda, std::nullopt, S::IncompatibleDriver,
       "NVIDIA driver 570 is installed, but this cu128 bundle requires driver 570 or newer"},
      {"no driver", nvidia_no_driver, P::Cuda, std::nullopt, S::IncompatibleDriver,
       "driver not loaded"},
      {"auto with both takes cuda", both, P::Auto, LadaBackend::Cuda, {}, ""},
      {"xpu with both", both, P::Xpu, LadaBackend::Xpu, {}, ""},
      {"i915 with render node", intel("i915", true), P::Auto, LadaBackend::Xpu, {}, ""},
      {"i915 without render node", intel("i915", false), P::Xpu, std::nullopt,
       S::IncompatibleDriver, "no render node"},
      {"unknown intel driver", intel("nouveau", true), P::Xpu, std::nullopt,
       S::IncompatibleDriver, "A detected accelerator has no compatible driver"},
      {"cuda asked, only intel", intel("xe", true), P::Cuda, std::nullopt,
       S::AcceleratorUnavailable, no_accelerator},
      {"empty host", {}, P::Auto, std::nullopt, S::AcceleratorUnavailable, no_accelerator},
  };
  for (const auto& c : cases) {
    const auto result = select_lada_accelerator(c.o, c.preference, kTable);
    if (c.selected) {
      // get_if gives null when the result holds the other alternative, so the ASSERT must come
      // before the pointer is used.
      const auto* s = std::get_if<AcceleratorSelection>(&result);
      ASSERT_TRUE(s) << c.name;
      EXPECT_EQ(s->accelerator, *c.selected) << c.name;
      if (*c.selected == LadaBackend::Cuda) {
        EXPECT_EQ(s->package, "linux_x86_64_cuda");
        EXPECT_EQ(s->variant, "cu128");
        // The version is fixed here, so a new row that selects CUDA must use the same driver or
        // change this check.
        EXPECT_EQ(s->driver, "570.86.10");
      } else {
        EXPECT_EQ(s->package, "linux_x86_64_xpu");
        EXPECT_EQ(s->variant, std::nullopt);
      }
      // Rows with a selection stop here; their status and reason fields are fillers that nothing
      // compares.
      continue;
    }
    const auto* f = std::get_if<SelectionFailure>(&result);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->status, c.status) << c.name;
    EXPECT_EQ(f->reason, c.reason) << c.name;
  }
}

TEST(LadaProbeVerdict, JudgesReports) {
  const auto deployment = test::lada_test_deployment("/d", LadaBackend::Cuda);
  // A clean exit: status 0 and success. A killed probe has no status at all, which the message
  // prints as "unknown".
  const ProbeExit ok{0, true};
  // Starts from a report that would be judged ready, applies one change and parses the result. The
  // change must leave the report parseable, since the parse result is used without a check.
  const auto report = [](const std::function<void(Json&)>& change) {
    Json j = test::lada_ready_report("auto", "cuda");
    change(j);
    return *parse_sidecar_probe_report(j);
  };
  // Two hosts for the second look: one with nothing in it, one with an NVIDIA driver that fits the
  // table.
  const auto none = [] { return AcceleratorObservation{}; };
  const auto fits = [] { return nvidia("570.86.10"); };
  const std::string repair =
      "The installed LADA protocol, source, or model files failed verification; repair the "
      "add-on";
  const std::string unproven = "The LADA runtime probe did not prove an active accelerator";
  // Most rows differ from the ready report in one point, so the verdict can be put down to it. A
  // wrong version, revision or weights flag asks for repair; a backend that is not proven is a
  // runtime failure. A ready report still fails when the exit does not agree with it.
  struct Case {
    const char* name;
    SidecarProbeReport report;
    ProbeExit exit;
    P preference;
    AcceleratorObserver observe;
    S status;
    // Empty for Ready only; a failure has a reason even if its text is "".
    std::optional<std::string> reason;
  } cases[] = {
      {"ready", report([](Json&) {}), ok, P::Auto, none, S::Ready, std::nullopt},
      {"ready but exit 1", report([](Json&) {}), {1, false}, P::Auto, none, S::RuntimeFailure,
       "LADA runtime probe reported ready but exited with status 1"},
      {"ready but killed", report([](Json&) {}), {std::nullopt, false}, P::Auto, none,
       S::RuntimeFailure, "LADA runtime probe reported ready but exited with status unknown"},
      {"not ready, exit 1", report([](Json& j) { j["ready"] = false; }), {1, false}, P::Auto,
       none, S::RuntimeFailure, unproven},
      {"other version", report([](Json& j) { j["addon_version"] = "0.1.1"; }), ok, P::Auto, none,
       S::RepairRequired, repair},
      {"upper-case revision",
       report([](Json& j) {
         // Revisions are compared exactly, so the same digits in upper case count as a different
         // revision.
         auto rev = j["upstream_revision"].get<std::string>();
         for (auto& ch : rev) ch = static_cast<char>(std::toupper(ch));
         j["upstream_revision"] = rev;
       }),
       ok, P::Auto, none, S::RepairRequired, repair},
      {"weights not ready", report([](Json& j) { j["weights_ready"] = false; }), ok, P::Auto,
       none, S::RepairRequired, repair},
      {"requested CUDA for cuda", report([](Json& j) { j["requested_backend"] = "CUDA"; }), ok,
       P::Cuda, none, S::RuntimeFailure, unproven},
      {"auto, xpu active on a cuda deployment",
       report([](Json& j) {
         // Both places that name the active backend change together, so the report agrees with
         // itself and only the CUDA deployment contradicts it.
         j["active_backend"] = "xpu";
         j["backend_evidence"]["active"] = "xpu";
       }),
       ok, P::Auto, none, S::RuntimeFailure, unproven},
      {"tensor operation as text",
       report([](Json& j) { j["backend_evidence"]["tensor_operation"] = "true"; }), ok, P::Auto,
       none, S::RuntimeFailure, unproven},
      {"no accelerator, host empty",
       report([](Json& j) {
         // The host is looked at again and nothing is found, so the selection's message replaces
         // the report's own reason.
         j["ready"] = false;
         j["issues"] = {"accelerator_unavailable"};
         j["reason"] = "the runtime's own words";
       }),
       ok, P::Auto, none, S::AcceleratorUnavailable,
       "No supported NVIDIA CUDA or Intel XPU accelerator was detected"},
      {"no accelerator, host fits",
       report([](Json& j) {
         // The same issue on a host where a selection succeeds: the accelerator is there, so the
         // blame moves to the runtime's use of the driver.
         j["ready"] = false;
         j["issues"] = {"accelerator_unavailable"};
       }),
       ok, P::Auto, fits, S::IncompatibleDriver,
       "The selected accelerator is present, but the installed runtime could not use its driver"},
      {"backend error wins over the re-check",
       report([](Json& j) {
         j["ready"] = false;
         j["issues"] = {"accelerator_unavailable"};
         // A backend error is taken before the host is looked at again, and the white space around
         // it is trimmed.
         j["backend_error"] = "  CUDA init failed\n";
       }),
       ok, P::Auto, fits, S::RuntimeFailure, "CUDA init failed"},
      {"white-space backend error",
       report([](Json& j) {
         j["ready"] = false;
         // Trimming leaves nothing, but the error still counts as given: the reason is "" and not
         // the general text.
         j["backend_error"] = " \n";
       }),
       ok, P::Auto, none, S::RuntimeFailure, ""},
      {"weights invalid",
       report([](Json& j) {
         j["ready"] = false;
         // This issue alone turns the status into RepairRequired, while the reason stays the
         // general one.
         j["issues"] = {"weights_invalid"};
       }),
       ok, P::Auto, none, S::RepairRequired, unproven},
      {"model error",
       report([](Json& j) {
         j["ready"] = false;
         j["model_error"] = "bad weights";
         // The model error is the more specific text and wins over the report's reason.
         j["reason"] = "ignored";
       }),
       ok, P::Auto, none, S::RuntimeFailure, "bad weights"},
  };
  for (const auto& c : cases) {
    const auto r = judge_lada_probe_report(c.report, c.exit, deployment, c.preference,
                                           test::lada_test_pins(), c.observe);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    // The preference is handed back for good and bad verdicts alike, whereas an active backend is
    // named only when the verdict is Ready.
    EXPECT_EQ(r.configured_backend, c.preference) << c.name;
    EXPECT_EQ(r.active_backend.has_value(), c.status == S::Ready) << c.name;
  }

  // xpu proven on an xpu deployment: the whole report, keys in order, is the evidence.
  Json xpu = test::lada_ready_report("xpu", "xpu");
  // An extra key in the evidence shows that the report is kept whole and not rebuilt from known
  // fields.
  xpu["backend_evidence"]["device"] = "Arc";
  const auto ready = judge_lada_probe_report(
      *parse_sidecar_probe_report(xpu), ok, test::lada_test_deployment("/d", LadaBackend::Xpu),
      P::Xpu, test::lada_test_pins(), none);
  ASSERT_EQ(ready.status, S::Ready);
  EXPECT_EQ(ready.active_backend, LadaBackend::Xpu);
  EXPECT_EQ(*ready.probe_evidence, xpu);
  // Comparing the dumped text also fixes the compact form and the key order, with active_backend
  // ahead of addon_version.
  EXPECT_EQ(ready.probe_evidence->dump().rfind("{\"active_backend\":\"xpu\",\"addon_version\"", 0),
            0u);
}

TEST(LadaProbeVerdict, ReportReadingRules) {
  const Json good = test::lada_ready_report();
  // A report may also come as an array of its 16 values without keys; their order then carries the
  // meaning, so this list must keep to it.
  Json positional = Json::array();
  for (const char* key :
       {"addon_version", "protocol_version", "upstream_revision", "revision_compatible",
        "model_revision", "model_revision_compatible", "weights_ready", "requested_backend",
        "active_backend", "ready", "reason", "issues", "backend_evidence", "model_evidence",
        "model_error", "backend_error"}) {
    positional.push_back(good[key]);
  }
  EXPECT_TRUE(parse_sidecar_probe_report(positional));
  Json minimal = good;
  // These eight keys may be left out: a missing text reads as empty and missing evidence as null.
  for (const char* key : {"addon_version", "active_backend", "reason", "issues",
                          "backend_evidence", "model_evidence", "model_error", "backend_error"}) {
    minimal.erase(key);
  }
  const auto read = parse_sidecar_probe_report(minimal);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->addon_version, "");
  EXPECT_TRUE(read->backend_evidence.is_null());
  // "CUDA" is refused here at parsing, while the same spelling in requested_backend parses and
  // fails only in the verdict. Text is not accepted for a boolean, and 4294967296 is one more than
  // 32 unsigned bits can hold.
  for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
           {"active_backend", "CUDA"}, {"ready", "true"}, {"protocol_version", 4294967296ULL}}) {
    Json bad = good;
    bad[key] = value;
    EXPECT_FALSE(parse_sidecar_probe_report(bad)) << key;
  }
  Json missing = good;
  missing.erase("weights_ready");
  // A required key that is absent must be named in the error.
  EXPECT_NE(parse_sidecar_probe_report(missing).error().find("weights_ready"), std::string::npos);
}

}  // namespace
}  // namespace varnica::addons::lada
