// The Auto Tagger's dependency deployment against a scripted interpreter: a venv whose
// bin/python plays pip and the runtime probe from a JSON script, keeps the installed
// packages in a file and logs every call, so each rule's text can be checked exactly.
#include "addons/tagger_deployment.hpp"
#include "addons/catalog.hpp"
#include "addons/files.hpp"
#include "addons/install.hpp"
#include "addons/manager.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// pip install/uninstall change state.json's "installed"; an install of an item listed in
// "fail_install", or an uninstall whose first name is listed in "fail_uninstall", fails
// with its text. "-c" prints what the probe would:
// "probe_stdout" verbatim when given, else a report of the installed runtime packages.
constexpr const char* kFakePython = R"(#!/usr/bin/python3
import json, os, re, sys
here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
state_path = os.path.join(here, "state.json")
state = json.load(open(state_path))
with open(os.path.join(here, "calls.log"), "a") as log:
    log.write(("pip " + sys.argv[3] if sys.argv[1:3] == ["-m", "pip"] else "probe") + "\n")
installed = state.setdefault("installed", {})
if sys.argv[1:] == ["--version"]:
    print("Python 3.11.2")
    sys.exit(0)
def save():
    json.dump(state, open(state_path, "w"))
if sys.argv[1:3] == ["-m", "pip"]:
    command, items = sys.argv[3], [a for a in sys.argv[4:] if not a.startswith("-")]
    failures = state.get("fail_" + command, {})
    for item in (items if command == "install" else items[:1]):
        if item in failures:
            sys.stderr.write(failures[item] + "\n")
            sys.exit(1)
    for item in items:
        name = re.split(r"[\[=]", item)[0]
        if command == "install":
            installed[name] = item.split("==")[1] if "==" in item else "1.0"
            if name == "onnxruntime-gpu":
                installed.setdefault("nvidia-cublas-cu12", "12.9.1.4")
                installed.setdefault("nvidia-cuda-runtime-cu12", "12.9.79")
        else:
            installed.pop(name, None)
    save()
    sys.exit(0)
if sys.argv[1] == "-c":
    if "probe_stdout" in state:
        sys.stdout.write(state["probe_stdout"])
        sys.exit(0)
    names = ["onnxruntime", "onnxruntime-gpu", "nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12", "nvidia-cudnn-cu12"]
    if "onnxruntime" not in installed and "onnxruntime-gpu" not in installed:
        sys.stderr.write("ModuleNotFoundError: No module named 'onnxruntime'\n")
        sys.exit(1)
    gpu = "onnxruntime-gpu" in installed
    print(json.dumps({"onnxruntime": state.get("import_version", "1.23.2"),
                      "available_providers": (["CUDAExecutionProvider"] if gpu and state.get("cuda") else []) + ["CPUExecutionProvider"],
                      "packages": {n: installed[n] for n in names if n in installed},
                      "preload": state.get("preload", {"attempted": gpu, "succeeded": True if gpu else None, "error": None})}))
    sys.exit(0)
sys.exit(3)
)";

// Built once from the catalog's package list for the Auto Tagger. The lookup result is
// dereferenced unchecked, so the catalog must hold that entry.
const PackageSet& gpu_set() {
  static const PackageSet set =
      addon_dependency_list(kAutoTagger, find_catalog_entry(kAutoTagger)->python_packages);
  return set;
}

// Gives each test its own folder with a scripted venv inside. The interpreter finds state.json and
// calls.log from its own path, two levels up from bin/python, so the C++ side and the script share
// these files without passing any arguments.
class TaggerDeployment : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(venv / "bin");
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // on disk before it is made executable and run.
    std::ofstream(venv / "bin" / "python") << kFakePython;
    fs::permissions(venv / "bin" / "python", fs::perms::owner_all);
    // The script loads state.json before it looks at its arguments, so every call would fail if
    // the file were not there.
    script(json::object());
  }
  // Replaces the whole state, including "installed": whatever earlier fake pip calls added is
  // forgotten. calls.log is not touched.
  void script(json state) { std::ofstream(venv / "state.json") << state.dump(); }
  // Reads back what the fake pip saved; it saves only after a successful command, so a failed
  // install leaves "installed" as it was.
  json state() {
    std::ifstream in(venv / "state.json");
    return json::parse(in);
  }
  // Holds one line for each interpreter run: "pip install", "pip uninstall", or "probe" for
  // anything that is not pip, a --version call included. It is empty when nothing ran.
  std::string calls() {
    std::ifstream in(venv / "calls.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A missing record gives a null value instead of a parse error.
  json record_file() {
    std::ifstream in(folder.path() / "dependency-deployment.json");
    return in ? json::parse(in) : json();
  }

  test::TempDir folder;
  // Initialized from folder, so it has to stay declared after it.
  fs::path venv = folder.path() / "venv";
  const std::string desired = dependency_revision(gpu_set());
  // The revision of the fallback set. A CPU record carries this as its installed revision while
  // its desired revision stays that of the GPU set.
  const std::string cpu_revision = dependency_revision(cpu_dependency_set(gpu_set()));
};

TEST(TaggerDeploymentSets, RevisionsAndTheCpuSet) {
  // The revision is readable text: a fixed head, the platform, then the package specs in list
  // order joined by "|". Changing one spec therefore changes the revision and makes existing
  // records stale.
  EXPECT_EQ(dependency_revision(gpu_set()),
            "2026-07-21-cudnn-9.24.0.43:linux:uvicorn[standard]|fastapi|numpy|Pillow|"
            "huggingface-hub==1.18.0|onnxruntime-gpu[cuda,cudnn]==1.23.2|"
            "nvidia-cudnn-cu12==9.24.0.43");
  // The GPU spec becomes plain onnxruntime at the same version, its extras are dropped, and the
  // separate cuDNN package goes away: seven specs become six.
  EXPECT_EQ(cpu_dependency_set(gpu_set()),
            (PackageSet{"uvicorn[standard]", "fastapi", "numpy", "Pillow",
                        "huggingface-hub==1.18.0", "onnxruntime==1.23.2"}));
}

TEST_F(TaggerDeployment, StaleRules) {
  const json cpu_probe = {{"onnxruntime", "1.23.2"}, {"packages", {{"onnxruntime", "1.23.2"}}}};
  const json cuda_probe = {
      {"onnxruntime", "1.23.2"},
      {"packages", {{"onnxruntime-gpu", "1.23.2"}, {"nvidia-cudnn-cu12", "9.24.0.43"}}}};
  // Differs from cuda_probe in the cuDNN version alone, so that one value must be enough to make a
  // record stale.
  json other_cudnn = cuda_probe;
  other_cudnn["packages"]["nvidia-cudnn-cu12"] = "9.10.0";
  const json warned = "why";
  struct Case {
    const char* what;
    json record;  // null: no file
    bool stale;
  };
  // A CUDA record is current when both revisions equal the desired one and the probed packages
  // match. A CPU record is current only with the CPU revision installed and a warning present,
  // which marks it as a fallback. The array form gives the same fields by position: desired,
  // installed, runtime, probe, warning. An unknown key such as "extra" does no harm.
  const std::vector<Case> cases = {
      {"no record", nullptr, true},
      {"not JSON", "garbage", true},
      {"current cuda",
       {{"desired_revision", desired},
        {"installed_revision", desired},
        {"runtime", "cuda"},
        {"probe", cuda_probe}},
       false},
      {"cuda as an array", json::array({desired, desired, "cuda", cuda_probe, nullptr}), false},
      {"cuda, other cuDNN",
       {{"desired_revision", desired},
        {"installed_revision", desired},
        {"runtime", "cuda"},
        {"probe", other_cudnn}},
       true},
      {"other desired revision",
       {{"desired_revision", "old"},
        {"installed_revision", desired},
        {"runtime", "cuda"},
        {"probe", cuda_probe}},
       true},
      {"cpu without warning",
       {{"desired_revision", desired},
        {"installed_revision", cpu_revision},
        {"runtime", "cpu"},
        {"probe", cpu_probe},
        {"warning", nullptr}},
       true},
      {"cpu with warning",
       {{"desired_revision", desired},
        {"installed_revision", cpu_revision},
        {"runtime", "cpu"},
        {"probe", cpu_probe},
        {"warning", warned},
        {"extra", 1}},
       false},
      {"cpu on the GPU revision",
       {{"desired_revision", desired},
        {"installed_revision", desired},
        {"runtime", "cpu"},
        {"probe", cpu_probe},
        {"warning", warned}},
       true},
      {"unknown runtime",
       {{"desired_revision", desired},
        {"installed_revision", desired},
        {"runtime", "rocm"},
        {"probe", cuda_probe}},
       true},
      {"no probe",
       {{"desired_revision", desired}, {"installed_revision", desired}, {"runtime", "cuda"}},
       true},
  };
  for (const auto& c : cases) {
    // Lets a null case find no file, whatever ran before it.
    fs::remove(folder.path() / "dependency-deployment.json");
    if (!c.record.is_null()) {
      // A string is written raw, so "garbage" reaches the reader as invalid JSON; dump() would
      // have put quotes round it and made it valid.
      std::ofstream(folder.path() / "dependency-deployment.json")
          << (c.record.is_string() ? c.record.get<std::string>() : c.record.dump());
    }
    // Takes no venv: staleness is judged from the record and the two revisions alone, without
    // running the interpreter.
    EXPECT_EQ(dependency_deployment_is_stale(folder.path(), desired, cpu_revision), c.stale)
        << c.what;
  }
}

TEST_F(TaggerDeployment, GpuRuntimeVerifiedThenAStartRunsOnlyTheProbe) {
  // With this flag the fake probe lists CUDAExecutionProvider, but only once onnxruntime-gpu has
  // been installed.
  script({{"cuda", true}});
  const auto record = reconcile_tagger_dependencies(folder.path(), venv, gpu_set(), false);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->runtime, "cuda");
  const json stored = record_file();
  EXPECT_EQ(stored.at("installed_revision"), desired);
  EXPECT_EQ(stored.at("warning"), nullptr);
  // The fake pip adds cuBLAS and the CUDA runtime along with onnxruntime-gpu, but not cuDNN, so
  // this entry shows that the separate cuDNN spec was installed too.
  EXPECT_EQ(stored.at("probe").at("packages").at("nvidia-cudnn-cu12"), "9.24.0.43");
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  // Read again as text, because a parsed object no longer shows the layout: the order of the keys
  // in the file and the indent of two spaces.
  std::ifstream in(folder.path() / "dependency-deployment.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_LT(text.find("desired_revision"), text.find("installed_revision"));
  EXPECT_LT(text.find("\"probe\""), text.find("\"warning\""));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");

  // Drops the calls made by the reconciliation, so the log below holds only what the next job
  // runs.
  fs::remove(venv / "calls.log");
  ASSERT_TRUE(run_tagger_dependency_job(folder.path(), venv, gpu_set()));
  EXPECT_EQ(calls(), "probe\n");  // verified by one probe, no pip
}

TEST_F(TaggerDeployment, FallbacksToTheCpuRuntime) {
  // The fake pip matches failing installs by the full spec, so the key must equal the argument
  // passed to pip. Uninstalls are matched by the bare name of the first package only.
  const std::string gpu(kGpuRuntimeSpec);
  const std::string restored = "; restored the CPU inference runtime; use Repair to retry CUDA";
  struct Case {
    const char* what;
    json script;
    std::string warning;  // empty: the reconcile fails with `error`
    std::string error;
  };
  // The sequence is an uninstall, the GPU install and the GPU probe; if either of the last two
  // fails, GPU cleanup and the CPU install follow. Each later failure is appended to the first
  // one's text. A failed cleanup is survived after a failed GPU install, where it only adds to the
  // warning, but it is final after a failed probe. A failure of the very first uninstall ends the
  // run with no fallback.
  const std::vector<Case> cases = {
      {"pip cannot install the GPU runtime",
       {{"fail_install", {{gpu, "ERROR: No matching distribution for onnxruntime-gpu"}}}},
       "pip install failed: ERROR: No matching distribution for onnxruntime-gpu" + restored,
       ""},
      {"the GPU probe finds no CUDA provider", json::object(),
       "GPU runtime probe failed: ONNX Runtime GPU probe could not load CUDAExecutionProvider; "
       "restored the verified CPU inference runtime; use Repair to retry CUDA",
       ""},
      {"the preload fails",
       {{"cuda", true},
        {"preload", {{"attempted", true}, {"succeeded", false}, {"error", "libcudnn.so.9"}}}},
       "GPU runtime probe failed: ONNX Runtime GPU preload failed: libcudnn.so.9; restored the "
       "verified CPU inference runtime; use Repair to retry CUDA",
       ""},
      {"GPU cleanup fails after a failed install",
       {{"fail_install", {{gpu, "E1"}}}, {"fail_uninstall", {{"onnxruntime-gpu", "E2"}}}},
       "pip install failed: E1; restored the CPU inference runtime after GPU cleanup failed: "
       "pip uninstall failed: E2; use Repair to retry CUDA",
       ""},
      {"the CPU restoration fails too",
       {{"fail_install", {{gpu, "E1"}, {"onnxruntime==1.23.2", "E3"}}}},
       "",
       "pip install failed: E1; CPU runtime restoration also failed: pip install failed: E3"},
      {"the CPU restoration after the probe fails",
       {{"fail_install", {{"onnxruntime==1.23.2", "E3"}}}},
       "",
       "GPU runtime probe failed: ONNX Runtime GPU probe could not load CUDAExecutionProvider; "
       "CPU runtime restoration also failed: pip install failed: E3"},
      {"the GPU cleanup after the probe fails",
       {{"fail_uninstall", {{"onnxruntime-gpu", "E2"}}}},
       "",
       "GPU runtime probe failed: ONNX Runtime GPU probe could not load CUDAExecutionProvider; "
       "GPU cleanup also failed: pip uninstall failed: E2"},
      {"a first uninstall fails",
       {{"fail_uninstall", {{"onnxruntime", "busy"}}}},
       "",
       "pip uninstall failed: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    // Put there so that its removal can be seen: a reconciliation that fails must not leave an
    // earlier record behind.
    std::ofstream(folder.path() / "dependency-deployment.json") << "{}";
    const auto record = reconcile_tagger_dependencies(folder.path(), venv, gpu_set(), true);
    if (c.warning.empty()) {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error(), c.error);
      EXPECT_FALSE(fs::exists(folder.path() / "dependency-deployment.json"));  // invalidated
      continue;
    }
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->runtime, "cpu");
    // The warning is compared in full, so a change to any part of the joined wording shows up
    // here.
    EXPECT_EQ(record->warning, c.warning);
    EXPECT_EQ(record_file().at("installed_revision"), cpu_revision);
    EXPECT_EQ(record_file().at("warning"), c.warning);
    // Also holds where the GPU cleanup failed: in that case the GPU install had failed first, so
    // the package was never added.
    EXPECT_EQ(state().at("installed").count("onnxruntime-gpu"), 0u);
  }
}

TEST_F(TaggerDeployment, ProbeChecks) {
  // Builds the probe's output; the defaults describe a healthy CPU runtime, so each case overrides
  // only what it wants to break.
  const auto report = [](json packages, std::string version = "1.23.2",
                         json providers = json::array({"CPUExecutionProvider"})) {
    return json{{"onnxruntime", version},
                {"available_providers", providers},
                {"packages", packages},
                {"preload", {{"attempted", false}}}}
        .dump();
  };
  const json cpu = {{"onnxruntime", "1.23.2"}};
  const json both = {{"onnxruntime", "1.23.2"}, {"onnxruntime-gpu", "1.23.2"}};
  struct Case {
    std::string stdout_text;
    // The package the probe is asked to confirm. The same report is judged differently for each:
    // with both installed, onnxruntime objects to the GPU package and onnxruntime-gpu to the CPU
    // one.
    const char* distribution;
    std::string error;  // empty: accepted
  };
  // The entire output must be JSON, so one line of library chatter in front of a good report is
  // refused. The imported version is checked before the package versions: an empty "packages"
  // object already fails on the missing import version. Versions that were found are printed as
  // JSON, with quotes, while an absent one appears as the bare word missing.
  const std::vector<Case> cases = {
      {report(cpu), "onnxruntime", ""},
      {"cudnn: loading libraries\n" + report(cpu), "onnxruntime",
       "ONNX Runtime probe returned invalid JSON: "},
      {"[1, 2]", "onnxruntime", "ONNX Runtime probe omitted package versions"},
      {R"({"onnxruntime": "1.23.2"})", "onnxruntime",
       "ONNX Runtime probe omitted package versions"},
      {report(cpu, "1.22.0"), "onnxruntime",
       "ONNX Runtime probe imported version \"1.22.0\", expected 1.23.2"},
      {R"({"packages": {}})", "onnxruntime",
       "ONNX Runtime probe imported version missing, expected 1.23.2"},
      {report({{"onnxruntime", "1.20.1"}}), "onnxruntime",
       "ONNX Runtime probe expected onnxruntime 1.23.2, got \"1.20.1\""},
      {report(both), "onnxruntime", "ONNX Runtime CPU probe found a conflicting GPU distribution"},
      {report(both), "onnxruntime-gpu",
       "ONNX Runtime GPU probe found a conflicting CPU distribution"},
      {report({{"onnxruntime-gpu", "1.23.2"}, {"nvidia-cudnn-cu12", "9.24.0.43"}}),
       "onnxruntime-gpu", "ONNX Runtime GPU probe is missing nvidia-cublas-cu12"},
  };
  for (const auto& c : cases) {
    // With probe_stdout set the fake prints this text as it is and ignores what is installed.
    script({{"probe_stdout", c.stdout_text}});
    const auto probe = probe_onnx_runtime(venv, c.distribution);
    if (c.error.empty()) {
      EXPECT_TRUE(probe) << c.stdout_text << ": " << probe.error();
    } else {
      ASSERT_FALSE(probe) << c.stdout_text;
      // Compared as a prefix because the invalid JSON message goes on after the colon.
      EXPECT_TRUE(probe.error().starts_with(c.error)) << probe.error();
    }
  }
  // With probe_stdout gone and nothing installed, the fake writes the import error to stderr and
  // exits with 1; that text must end up in the message.
  script(json::object());
  const auto missing = probe_onnx_runtime(venv, "onnxruntime");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "ONNX Runtime probe failed: ModuleNotFoundError: No module named 'onnxruntime'");
  // No interpreter exists under this path, so the process cannot start at all, which has its own
  // wording.
  const auto not_started = probe_onnx_runtime(folder.path() / "nowhere", "onnxruntime");
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().starts_with("Failed to probe ONNX Runtime: "));
}

TEST_F(TaggerDeployment, AStartReconcilesWhatNoLongerVerifies) {
  // A record of an unknown runtime fails verification and is replaced, invalidated first.
  script({{"cuda", true}, {"installed", {{"onnxruntime", "1.23.2"}}}});
  const json probe = {{"onnxruntime", "1.23.2"}, {"packages", {{"onnxruntime", "1.23.2"}}}};
  std::ofstream(folder.path() / "dependency-deployment.json") << json{
      {"desired_revision", desired},
      {"installed_revision", cpu_revision},
      {"runtime", "rocm"},
      {"probe", probe},
      {"warning", "w"}}.dump();
  // Both revisions and the probe in this record look like a normal CPU fallback, so the runtime
  // name is what verification rejects.
  EXPECT_EQ(verify_dependency_deployment(folder.path(), venv).error(),
            "Unknown deployed inference runtime: rocm");
  ASSERT_TRUE(run_tagger_dependency_job(folder.path(), venv, gpu_set()));
  // "cuda" is set in the state, so the repair goes to the GPU runtime even though the CPU package
  // was installed before.
  EXPECT_EQ(record_file().at("runtime"), "cuda");

  // A current record whose environment changed under it is reconciled again.
  script({{"cuda", true}, {"installed", {{"onnxruntime-gpu", "1.22.0"}}}});
  // The record on disk still describes 1.23.2, so only a live probe can notice the change. The
  // fake keeps reporting 1.23.2 as the imported version, which is why the package check is the one
  // that fails.
  EXPECT_EQ(verify_dependency_deployment(folder.path(), venv).error(),
            "ONNX Runtime probe expected onnxruntime-gpu 1.23.2, got \"1.22.0\"");
  ASSERT_TRUE(run_tagger_dependency_job(folder.path(), venv, gpu_set()));
  // The fake install has raised onnxruntime-gpu from 1.22.0 to 1.23.2, so a new probe agrees with
  // the record again.
  EXPECT_TRUE(verify_dependency_deployment(folder.path(), venv));

  // Without a record verification names it missing; a failed start leaves none.
  fs::remove(folder.path() / "dependency-deployment.json");
  EXPECT_EQ(verify_dependency_deployment(folder.path(), venv).error(),
            "Auto Tagger dependency deployment is missing");
  script({{"fail_install",
           {{"onnxruntime-gpu[cuda,cudnn]==1.23.2", "E1"}, {"onnxruntime==1.23.2", "E3"}}}});
  // Both runtime specs are set to fail, so neither the GPU install nor the CPU restoration can
  // succeed.
  EXPECT_FALSE(run_tagger_dependency_job(folder.path(), venv, gpu_set()));
  EXPECT_FALSE(read_dependency_deployment(folder.path()));
}

// The manager's install and start of an Auto Tagger whose venv is the scripted interpreter.
TEST(TaggerLifecycle, AReinstallRepairsABrokenRecordAndAFailedStartKeepsTheReconcileText) {
  test::TempDir data;
  // The manager works out the venv path itself, so the scripted interpreter has to sit exactly
  // where addon_venv_dir puts it.
  const fs::path venv = addon_venv_dir(data.path(), kAutoTagger);
  fs::create_directories(venv / "bin");
  std::ofstream(venv / "bin" / "python") << kFakePython;
  fs::permissions(venv / "bin" / "python", fs::perms::owner_all);
  const auto script = [&](const json& state) { std::ofstream(venv / "state.json") << state.dump(); };
  const auto calls = [&] {
    std::ifstream in(venv / "calls.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const fs::path folder = addon_dir(data.path(), kAutoTagger);
  // There is no "cuda" flag, so the GPU probe finds no CUDA provider and the install has to end on
  // the CPU runtime.
  script({{"installed", {{"onnxruntime", "1.23.2"}}}});
  // Cut-off JSON: the reinstall must treat an unreadable record as one to replace, not as an
  // error.
  std::ofstream(folder / "dependency-deployment.json") << "{";
  AddonManagerOptions options;
  options.data_dir = data.path();
  AddonManager manager(std::move(options));

  ASSERT_TRUE(install_addon(manager, kAutoTagger));
  // Only the scripted interpreter writes this log, so a hit also shows that the install went on
  // using the venv already in place.
  EXPECT_NE(calls().find("pip install"), std::string::npos) << calls();
  const auto record = read_dependency_deployment(folder);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->runtime, "cpu");
  EXPECT_TRUE(manager.status_of(kAutoTagger)->is(AddonStatus::State::Installed));

  // A record that no longer verifies, and pip failing for both runtimes: the start fails
  // saying what failed, the status keeps the reconciliation's own text.
  script({{"fail_install", {{"onnxruntime-gpu[cuda,cudnn]==1.23.2", "E1"}, {"onnxruntime==1.23.2", "E3"}}}});
  // The new state also emptied "installed", so the CPU record no longer passes its probe. The
  // start then reconciles, fails on E1 for the GPU spec and on E3 for the CPU spec, and returns an
  // error.
  const auto started = manager.start_sidecar(kAutoTagger);
  ASSERT_FALSE(started);
  const auto status = manager.status_of(kAutoTagger);
  ASSERT_TRUE(status && status->is(AddonStatus::State::Error));
  EXPECT_FALSE(status->error.empty());
  // The prefix belongs to the returned error alone: the status holds the bare reconciliation text,
  // and the two must otherwise be identical.
  EXPECT_EQ(started.error(), "Auto Tagger dependency reconciliation failed: " + status->error);
}

}  // namespace
}  // namespace varnica::addons
