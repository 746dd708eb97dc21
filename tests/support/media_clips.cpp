/*
 * Builds the requested clip on first use and answers later calls from a map in memory.
 * media_clip() looks in that map, then for the file in the cache folder, and only then runs the
 * clip's recipe. A recipe gets a private work path, runs FFmpeg one or more times through
 * ffmpeg(), and leaves its result at that path for media_clip() to rename. A failed run throws
 * before the rename, so the final name never appears and a later call tries again.
 */
#include "support/media_clips.hpp"

#include "platform/process.hpp"

#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnica::test {
namespace fs = std::filesystem;

namespace {

// Raise when a recipe changes, so no machine keeps an older clip under the same name.
constexpr const char* kCacheFolder = "varnica-test-clips-2";

// The -y flag overwrites without asking, so a work file left by an earlier run cannot stop FFmpeg
// with a question.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  auto run = platform::run_process("ffmpeg", args);
  if (!run || !run->succeeded()) throw std::runtime_error("ffmpeg could not make a test clip");
}

// 1080p HEVC costs a second a frame pair here, so two seconds are encoded once and repeated;
// the repeats get exact 1001/30000 s time stamps so the rate reads as 30000/1001.
void make_hevc(const fs::path& out, const fs::path& work) {
  const fs::path part = work.string() + ".part.hevc";
  const fs::path whole = work.string() + ".whole.hevc";
  // Sixty frames last 60 * 1001 / 30000 = 2.002 s. The output is a raw HEVC stream without a
  // container, which is what lets its bytes be repeated back to back. With no B-frames, decoding
  // order equals display order, so the second run can give pts and dts the same value.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=30000/1001", "-frames:v", "60",
          "-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
          "log-level=error:bframes=0", "-f", "hevc", part.string()});
  {
    // The inner block closes both streams, so the repeated file is completely written before
    // FFmpeg opens it.
    std::ifstream in(part, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream all(whole, std::ios::binary);
    // 15 * 60 = 900 frames, and 900 * 1001 / 30000 = 30.03 s, the length given to -t below.
    for (int i = 0; i < 15; ++i) all << bytes;
  }
  // The video is copied, not encoded again. The sine source has no end of its own, so -t is what
  // stops the sound.
  ffmpeg({"-i", whole.string(), "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
          "30.03", "-c:v", "copy", "-bsf:v",
          "setts=pts=N*1001:dts=N*1001:time_base=1/30000:duration=1001", "-c:a", "aac",
          "-video_track_timescale", "30000", "-f", "mp4", out.string()});
  fs::remove(part);
  fs::remove(whole);
}

// Neither lavfi source ends by itself; `seconds` bounds the picture and the sound alike.
void make_h264(const fs::path& out, const std::string& rate, const std::string& seconds) {
  ffmpeg({"-f",        "lavfi",     "-i",       "testsrc=size=320x240:rate=" + rate,
          "-f",        "lavfi",     "-i",       "sine=frequency=440:sample_rate=48000",
          "-t",        seconds,     "-c:v",     "libx264",
          "-preset",   "ultrafast", "-pix_fmt", "yuv420p",
          "-c:a",      "aac",       "-f",       "mp4",
          out.string()});
}

// The amplitude is pasted into the expression as text: "0.1" peaks at 20 * log10(0.1) = -20 dB.
void make_sine(const fs::path& out, const std::string& amplitude) {
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc=" + amplitude + "*sin(2*PI*440*t):s=48000:d=2", "-f",
          "wav", out.string()});
}

struct Recipe {
  const char* name;
  // `out` receives the finished clip; `work` is the stem for the names of intermediate files,
  // which the recipe removes itself.
  void (*make)(const fs::path& out, const fs::path& work);
};

const std::map<Clip, Recipe>& recipes() {
  static const std::map<Clip, Recipe> r = {
      {Clip::Hevc1080p, {"hevc-1080p.mp4", make_hevc}},
      {Clip::Vp9NoAudio,
       {"vp9.webm",
        [](const fs::path& out, const fs::path&) {
          ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", "4", "-pix_fmt",
                  "yuv420p", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-f",
                  "webm", out.string()});
        }}},
      {Clip::H264At24,
       {"h264-24.mp4", [](const fs::path& out, const fs::path&) { make_h264(out, "24", "12"); }}},
      {Clip::H264At60,
       {"h264-60.mp4", [](const fs::path& out, const fs::path&) { make_h264(out, "60", "3"); }}},
      {Clip::H264Vfr,
       {"vfr.mp4",
        [](const fs::path& out, const fs::path&) {
          // Keeps the first 10 of every 60 frames: of 180 frames, 0-9, 60-69 and 120-129 remain.
          // That is 30 frames over about 2.17 s, hence the average near 14. The backslashes keep
          // the commas from ending the filter, and -vsync vfr leaves the gaps instead of filling
          // them with repeated frames.
          ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=60", "-t", "3", "-vf",
                  "select='lt(mod(n\\,60)\\,10)'", "-vsync", "vfr", "-c:v", "libx264", "-preset",
                  "ultrafast", "-f", "mp4", out.string()});
        }}},
      {Clip::H264Portrait,
       {"portrait.mp4",
        [](const fs::path& out, const fs::path& work) {
          // The muxer turns the rotate tag into a display matrix only when it copies a stream.
          const fs::path flat = work.string() + ".flat.mp4";
          ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", "-t", "2", "-c:v",
                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4",
                  flat.string()});
          ffmpeg({"-i", flat.string(), "-c", "copy", "-metadata:s:v", "rotate=90", "-f", "mp4",
                  out.string()});
          fs::remove(flat);
        }}},
      {Clip::AacOnly,
       {"sound.m4a",
        [](const fs::path& out, const fs::path&) {
          ffmpeg(
              {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-f", "mp4", out.string()});
        }}},
      {Clip::LoudSine,
       {"loud.wav", [](const fs::path& out, const fs::path&) { make_sine(out, "0.9"); }}},
      {Clip::QuietSine,
       {"quiet.wav", [](const fs::path& out, const fs::path&) { make_sine(out, "0.1"); }}},
  };
  return r;
}

}  // namespace

// The lock is held while a clip is made, so a second thread asking for it waits instead of making
// it again. References to std::map elements survive later insertions, so the returned path stays
// valid.
const fs::path& media_clip(Clip clip) {
  static std::mutex mutex;
  static std::map<Clip, fs::path> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(clip); it != made.end()) return it->second;
  const Recipe& recipe = recipes().at(clip);
  const fs::path folder = fs::temp_directory_path() / kCacheFolder;
  fs::create_directories(folder);
  const fs::path file = folder / recipe.name;
  if (!fs::exists(file)) {
    const fs::path work =
        folder / (std::string(recipe.name) + ".tmp-" + std::to_string(::getpid()));
    // The work name ends in the process id, not in a media extension, so each recipe must name its
    // format with -f.
    recipe.make(work, work);
    // Both names lie in one folder, so the rename replaces the target in one step, even if another
    // process finished the same clip first.
    fs::rename(work, file);
  }
  return made.emplace(clip, file).first->second;
}

}  // namespace varnica::test
