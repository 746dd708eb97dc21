/*
 * Puts shell scripts in the place of ffmpeg and ffprobe and steers them through small files in the
 * folder they share. The setters write or remove those files and a script looks at them when it
 * runs, so a test can change the behaviour between runs without a new object. The scripts log
 * their arguments and process ids to the same folder, and runs() and pids() read those logs back.
 * PATH of the whole test process is replaced from construction to destruction.
 */
#include "support/fake_ffmpeg.hpp"

#include "support/image_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace varnica::test {
namespace {

// Each run appends its arguments, one per line, then a line "--end--".
constexpr const char* kFfmpegScript = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
dir="$(dirname "$0")"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/ffmpeg.log"; done
echo --end-- >> "$dir/ffmpeg.log"
case "$1" in
  -version) exit 0 ;;
  -hwaccels)
    echo "Hardware acceleration methods:"
    if [ -f "$dir/cuda_status" ]; then echo cuda; exit "$(cat "$dir/cuda_status")"; fi
    echo vaapi; exit 0 ;;
  -encoders) echo " V....D h264_nvenc NVIDIA NVENC H.264 encoder"; exit 0 ;;
  -filters) echo " ... scale_cuda V->V GPU accelerated video resizer"; exit 0 ;;
  -hide_banner) [ -f "$dir/trials_ok" ] && exit 0; echo "Cannot load libcuda.so.1" >&2; exit 1 ;;
esac
for last in "$@"; do :; done
case " $* " in
  *" volumedetect "*)
    [ -f "$dir/peak_output" ] && cat "$dir/peak_output" >&2
    exit 0 ;;
  *" hls "*)
    echo $$ >> "$dir/ffmpeg.pids"
    case "$(cat "$dir/hls_mode" 2>/dev/null)" in
      fail) exit 1 ;;
      tiny) printf '#EXTM3U\n' > "$last"; printf 'x' > "$(dirname "$last")/segment_0.ts"; exit 0 ;;
      ready) head -c 2000 /dev/zero > "$(dirname "$last")/segment_0.ts"; printf '#EXTM3U\n' > "$last"
        exec sleep 600 ;;
      *) exec sleep 600 ;;
    esac ;;
esac
if [ -f "$dir/grab_error" ]; then cat "$dir/grab_error" >&2; exit 1; fi
if [ -f "$dir/grab_sleep" ]; then sleep "$(cat "$dir/grab_sleep")"; fi
if [ -f "$dir/no_frame" ]; then printf 'RIFF' > "$last"; exit 0; fi
cp "$dir/frame.webp" "$last"
)SH";

// Version runs are logged but leave no process id. `exec` lets sleep take over the shell's
// process, so the id written from $$ is the one to kill. Without probe.json a run exits with 1,
// which is the state of a new object.
constexpr const char* kFfprobeScript = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
dir="$(dirname "$0")"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/ffprobe.log"; done
echo --end-- >> "$dir/ffprobe.log"
[ "$1" = "-version" ] && exit 0
echo $$ >> "$dir/ffprobe.pids"
[ -f "$dir/probe_hang" ] && exec sleep 600
[ -f "$dir/probe.json" ] || exit 1
cat "$dir/probe.json"
)SH";

void write_executable(const std::filesystem::path& file, const char* text) {
  {
    // The inner block closes the file before anyone runs it: Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream out(file);
    out << text;
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace

FakeFfmpeg::FakeFfmpeg(bool with_ffmpeg) {
  if (with_ffmpeg) write_executable(dir_ / "ffmpeg", kFfmpegScript);
  write_solid_image(dir_ / "frame.webp", 400, 225, {200, 10, 10});
  write_executable(dir_ / "ffprobe", kFfprobeScript);
  const char* path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv gave.
  saved_path_ = path ? path : "";
  // The fake folder alone, so a real FFmpeg elsewhere is never found; the scripts set
  // their own PATH for the tools they use.
  ::setenv("PATH", dir_.path().c_str(), 1);
}

FakeFfmpeg::~FakeFfmpeg() {
  ::setenv("PATH", saved_path_.c_str(), 1);
}

void FakeFfmpeg::set_probe_output(const std::string& json) {
  dir_.write("probe.json", json);
}
void FakeFfmpeg::make_probe_fail() {
  std::filesystem::remove(dir_ / "probe.json");
}
// Until this is called the listing names vaapi and exits with 0.
void FakeFfmpeg::list_cuda(int status) {
  dir_.write("cuda_status", std::to_string(status));
}
// The script tests just for the file's existence, so empty content will do.
void FakeFfmpeg::let_trials_succeed() {
  dir_.write("trials_ok", "");
}
// The grab files are looked at in a fixed order: grab_error, grab_sleep, no_frame. An error
// therefore wins over the other two, while a sleep can be combined with the stub.
void FakeFfmpeg::make_grab_empty() {
  dir_.write("no_frame", "");
}
std::string FakeFfmpeg::frame_bytes() const {
  return read_file(dir_ / "frame.webp");
}
void FakeFfmpeg::make_grab_fail(const std::string& error) {
  dir_.write("grab_error", error);
}
void FakeFfmpeg::make_grab_sleep(int seconds) {
  dir_.write("grab_sleep", std::to_string(seconds));
}

// The script's default branch hangs, so "hang", an unset mode and an unknown word act alike.
void FakeFfmpeg::set_hls_mode(const std::string& mode) {
  dir_.write("hls_mode", mode);
}
void FakeFfmpeg::set_peak_output(const std::string& text) {
  dir_.write("peak_output", text);
}
void FakeFfmpeg::make_probe_hang() {
  dir_.write("probe_hang", "");
}
// Ids stay listed after their process has ended; with no run so far the file is missing and the
// list is empty.
std::vector<int> FakeFfmpeg::pids(const std::string& program) const {
  std::vector<int> out;
  std::ifstream in(dir_ / (program + ".pids"));
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// The lines "-i", "a.mp4", "--end--" become one run {"-i", "a.mp4"}. Lines after the last
// "--end--" belong to a run still writing its log and are left out.
std::vector<std::vector<std::string>> FakeFfmpeg::runs(const std::string& log) const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir_ / log);
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--end--") {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

std::vector<std::vector<std::string>> FakeFfmpeg::ffmpeg_runs() const {
  return runs("ffmpeg.log");
}
std::vector<std::vector<std::string>> FakeFfmpeg::ffprobe_runs() const {
  return runs("ffprobe.log");
}

}  // namespace varnica::test
