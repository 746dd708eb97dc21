#include "support/addon_fixture.hpp"

#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace varnica::test {

namespace {

// Builds each wheel with Python's zipfile: METADATA, WHEEL and a RECORD with digests.
constexpr const char* kWheelWriter = R"(
import base64, hashlib, sys, zipfile
out = sys.argv[1]
for spec in sys.argv[2:]:
    name, version, *requires = spec.split(":")
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    files = {
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        + "".join(f"Requires-Dist: {r}\n" for r in requires),
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = ""
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
        record += f"{path},sha256={digest.decode()},{len(text.encode())}\n"
    files[f"{info}/RECORD"] = record + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(f"{out}/{dist}-{version}-py3-none-any.whl", "w") as wheel:
        for path, text in files.items():
            wheel.writestr(path, text)
)";

}  // namespace

void make_system_venv(const std::filesystem::path& venv) {
  std::filesystem::create_directories(venv.parent_path());
  auto made = platform::run_process(
      "/usr/bin/python3", {"-m", "venv", "--system-site-packages", "--without-pip", venv.string()});
  ASSERT_TRUE(made && made->succeeded()) << venv;
}

void write_wheels(const std::filesystem::path& dir, const std::vector<std::string>& specs) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> args = {"-c", kWheelWriter, dir.string()};
  args.insert(args.end(), specs.begin(), specs.end());
  platform::ProcessOptions o;
  o.stderr_mode = platform::OutputMode::Capture;
  auto run = platform::run_process("/usr/bin/python3", args, o);
  ASSERT_TRUE(run && run->succeeded()) << (run ? run->stderr_bytes : run.error().message);
}

std::vector<std::string> debian_fixup_wheels() {
  return {"fastapi:0.92.1:starlette", "watchgod:0.8.2", "httptools:0.5.0"};
}

}  // namespace varnica::test
