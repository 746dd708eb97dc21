#include "support/tagger_fixture.hpp"

#include "addons/files.hpp"
#include "addons/manager.hpp"
#include "addons/tagger_deployment.hpp"
#include "app/settings.hpp"
#include "platform/process.hpp"
#include "support/addon_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace varnica::test {

namespace {

namespace fs = std::filesystem;
const fs::path kPythonDir = VARNICA_TAGGER_PYTHON_DIR;

// Runs Debian's Python with the helpers' folder importable; its standard output.
std::string run_helper(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::OutputMode::Capture;
  o.stderr_mode = platform::OutputMode::Capture;
  // PYTHONDONTWRITEBYTECODE keeps an import of tagger_model from leaving a __pycache__ folder
  // among the helpers.
  o.environment = {{"PYTHONPATH", kPythonDir.string()}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  auto run = platform::run_process("/usr/bin/python3", args, o);
  // Standard error is captured so that a Python traceback becomes the failure message; when the
  // process could not be run at all, the text comes from run.error().
  EXPECT_TRUE(run && run->succeeded()) << (run ? run->stderr_bytes : run.error().message);
  return run ? run->stdout_bytes : std::string();
}

// Writes wheels from a JSON list of {name, version, requires, extras, files}: each file
// named in `files` is copied from the helpers' folder to the given path in the wheel.
constexpr const char* kWheelWriter = R"(
import base64, hashlib, json, os, sys, zipfile
out, specs, source = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
for spec in specs:
    dist = spec["name"].replace("-", "_")
    info = f"{dist}-{spec['version']}.dist-info"
    metadata = f"Metadata-Version: 2.1\nName: {spec['name']}\nVersion: {spec['version']}\n"
    metadata += "".join(f"Provides-Extra: {e}\n" for e in spec.get("extras", []))
    metadata += "".join(f"Requires-Dist: {r}\n" for r in spec.get("requires", []))
    files = {f"{info}/METADATA": metadata.encode(),
             f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    for target, name in spec.get("files", {}).items():
        files[target] = open(os.path.join(source, name), "rb").read()
    record = ""
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record += f"{path},sha256={digest},{len(data)}\n"
    files[f"{info}/RECORD"] = (record + f"{info}/RECORD,,\n").encode()
    with zipfile.ZipFile(f"{out}/{dist}-{spec['version']}-py3-none-any.whl", "w") as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
)";

// The folder below lib carries Python's minor version, as in python3.11, so it is found by its
// prefix. Without a match the test fails and the venv path itself is returned.
fs::path site_packages(const fs::path& venv) {
  for (const auto& entry : fs::directory_iterator(venv / "lib")) {
    if (entry.path().filename().string().starts_with("python3")) {
      return entry.path() / "site-packages";
    }
  }
  ADD_FAILURE() << "no site-packages in " << venv;
  return venv;
}

}  // namespace

std::shared_ptr<addons::AddonManager> tagger_test_manager(const fs::path& data_dir,
                                                          std::uint16_t port) {
  addons::AddonManagerOptions o;
  o.data_dir = data_dir;
  o.health.pause = std::chrono::milliseconds(50);
  o.port = [port](std::string_view) { return port; };
  // The callback outlives this call, so it holds its own copy of data_dir. It reads the section
  // whenever it is called, so settings saved after the manager was built are seen too.
  o.tagger_settings = [data_dir] { return app::get_settings_section(data_dir, "auto_tagger"); };
  return std::make_shared<addons::AddonManager>(std::move(o));
}

void write_tagger_model(const fs::path& folder) {
  run_helper({(kPythonDir / "tagger_model.py").string(), folder.string()});
}

void prepare_tagger_addon(const fs::path& data_dir) {
  const fs::path addon = addons::addon_dir(data_dir, addons::kAutoTagger);
  const fs::path venv = addons::addon_venv_dir(data_dir, addons::kAutoTagger);
  make_system_venv(venv);
  // site_packages lists the venv's lib folder, so the venv has to be made first.
  const fs::path site = site_packages(venv);
  fs::create_directories(site / "onnxruntime");
  // copy_file throws when the target exists, so site-packages must not hold an
  // onnxruntime/__init__.py yet.
  fs::copy_file(kPythonDir / "fake_onnxruntime.py", site / "onnxruntime" / "__init__.py");
  // The dist-info folder is what makes Python's package metadata report onnxruntime 1.23.2 as
  // installed; the module folder alone could be imported but would have no distribution version.
  const fs::path info = site / "onnxruntime-1.23.2.dist-info";
  fs::create_directories(info);
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the probe below runs.
  std::ofstream(info / "METADATA") << "Metadata-Version: 2.1\nName: onnxruntime\nVersion: 1.23.2\n";
  std::ofstream(info / "RECORD") << "onnxruntime/__init__.py,,\n";

  const auto packages = addons::addon_dependency_list(
      addons::kAutoTagger, addons::find_catalog_entry(addons::kAutoTagger)->python_packages);
  auto probe = addons::probe_onnx_runtime(venv, "onnxruntime");
  ASSERT_TRUE(probe) << probe.error();
  // Both revisions are computed from the same catalog list, so a change to python_packages carries
  // over into the record.
  const addons::AddonDependencyDeployment record{
      addons::dependency_revision(packages),
      addons::dependency_revision(addons::cpu_dependency_set(packages)), "cpu", *probe,
      "no GPU on the test machine"};
  ASSERT_TRUE(addons::write_dependency_deployment(addon, record));
  write_tagger_model(data_dir / "models" / "tagger" / "vit-v3");
}

void write_tagger_wheels(const fs::path& dir) {
  using nlohmann::json;
  fs::create_directories(dir);
  // nlohmann reads the nested braces as an object with one key, the path in the wheel, and one
  // value, the helper file copied there. Both runtime wheels use it, so either one installs the
  // same module.
  const json standin = {{"onnxruntime/__init__.py", "fake_onnxruntime.py"}};
  // The writer turns dashes in a name into underscores, so the second entry becomes
  // onnxruntime_gpu-1.23.2-py3-none-any.whl. Its nvidia requirements carry extra markers, so pip
  // takes them only when cuda or cudnn is asked for. Entries without files hold metadata alone.
  const json specs = json::array({
      {{"name", "onnxruntime"}, {"version", "1.23.2"}, {"files", standin}},
      {{"name", "onnxruntime-gpu"},
       {"version", "1.23.2"},
       {"extras", {"cuda", "cudnn"}},
       {"requires",
        {"nvidia-cublas-cu12; extra == \"cuda\"", "nvidia-cuda-runtime-cu12; extra == \"cuda\"",
         "nvidia-cudnn-cu12; extra == \"cudnn\""}},
       {"files", standin}},
      {{"name", "nvidia-cublas-cu12"}, {"version", "12.9.1.4"}},
      {{"name", "nvidia-cuda-runtime-cu12"}, {"version", "12.9.79"}},
      {{"name", "nvidia-cudnn-cu12"}, {"version", "9.24.0.43"}},
      {{"name", "huggingface-hub"}, {"version", "1.18.0"}},
  });
  run_helper({"-c", kWheelWriter, dir.string(), specs.dump(), kPythonDir.string()});
  write_wheels(dir, debian_fixup_wheels());
}

std::vector<std::string> expected_tagger_tags(std::array<int, 3> rgb, double general,
                                              double character) {
  // Rows with category 9 or fewer than three fields are skipped; category 4 is tested against the
  // character threshold, the rest against the general one. Sorting uses the probability rounded to
  // four decimals, then the index: 0.91234 and 0.91231 both become 0.9123, so the lower index
  // comes first.
  const std::string program = R"(
import json, sys
import numpy as np
import tagger_model
rgb, general, character = json.loads(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
probs = tagger_model.probabilities(rgb)
found = {"0": [], "4": []}
for index, (row, _, _) in enumerate(tagger_model.LABELS):
    fields = row.split(",")
    if len(fields) < 3 or fields[2] == "9":
        continue
    kind = "4" if fields[2] == "4" else "0"
    if probs[index] >= np.float32(character if kind == "4" else general):
        found[kind].append((-round(float(probs[index]), 4), index, fields[1].replace(" ", "_")))
print(json.dumps([name for kind in ("0", "4") for _, _, name in sorted(found[kind])]))
)";
  // With -c, sys.argv[0] is "-c" itself, so the colour arrives as argv[1], for example [255,0,0],
  // and the thresholds as argv[2] and argv[3].
  const std::string out = run_helper({"-c", program, nlohmann::json(rgb).dump(),
                                      std::to_string(general), std::to_string(character)});
  // Empty output would make the parser throw, so it is read as an empty list.
  return nlohmann::json::parse(out.empty() ? "[]" : out).get<std::vector<std::string>>();
}

}  // namespace varnica::test
