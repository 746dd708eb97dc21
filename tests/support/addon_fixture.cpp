/*
 * Prepares Python environments and wheels by running /usr/bin/python3 and waiting for it, and
 * supplies the spec lists that write_wheels takes. The checks are gtest ASSERTs, which is why the
 * two writers return void: a failure marks the test and leaves only the helper, so the caller runs
 * on.
 */
#include "support/addon_fixture.hpp"

#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace varnica::test {

namespace {

// The wheel writer shared with the browser tests.
constexpr const char* kWheelWriter = VARNICA_TEST_SUPPORT_DIR "/write_wheels.py";

}  // namespace

void make_system_venv(const std::filesystem::path& venv) {
  std::filesystem::create_directories(venv.parent_path());
  auto made = platform::run_process(
      "/usr/bin/python3", {"-m", "venv", "--system-site-packages", "--without-pip", venv.string()});
  ASSERT_TRUE(made && made->succeeded()) << venv;
}

void write_wheels(const std::filesystem::path& dir, const std::vector<std::string>& specs) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> args = {kWheelWriter, dir.string()};
  args.insert(args.end(), specs.begin(), specs.end());
  platform::ProcessOptions o;
  o.stderr_mode = platform::OutputMode::Capture;
  auto run = platform::run_process("/usr/bin/python3", args, o);
  // A run that ended badly shows Python's own stderr, captured for this; one that never started
  // has only the error to show.
  ASSERT_TRUE(run && run->succeeded()) << (run ? run->stderr_bytes : run.error().message);
}

std::vector<std::string> model_library_wheels() {
  // The name before the first colon is the distribution's and may have dashes, while the folder
  // has the import name: faster-whisper is packed from faster_whisper.
  const std::string dir = VARNICA_STANDINS_DIR;
  return {"onnxruntime:1.20.0:pkg=" + dir + "/onnxruntime",
          "insightface:0.7.3:pkg=" + dir + "/insightface",
          "ultralytics:8.3.0:pkg=" + dir + "/ultralytics",
          "transformers:4.50.0:pkg=" + dir + "/transformers",
          "faster-whisper:1.2.1:pkg=" + dir + "/faster_whisper",
          "pychromecast:14.0.10:pkg=" + dir + "/pychromecast",
          "async-upnp-client:0.40.0:pkg=" + dir + "/async_upnp_client",
          "aiohttp:3.8.4",
          "opencv-python-headless:4.10.0",
          "numpy:1.26.4"};
}

std::filesystem::path standins_dir() {
  return VARNICA_STANDINS_DIR;
}

std::filesystem::path cast_receivers_script() {
  return std::filesystem::path(VARNICA_TEST_SUPPORT_DIR).parent_path() / "addons" / "sidecars" /
         "cast_receivers.py";
}

std::vector<std::string> debian_fixup_wheels() {
  return {"fastapi:0.92.1:starlette", "watchgod:0.8.2", "httptools:0.5.0"};
}

}  // namespace varnica::test
