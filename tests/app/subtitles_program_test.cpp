// Subtitles through the real program: the whisper settings and install routes, the sidecar
// installed over the faster-whisper stand-in and started on its catalog port, and the
// generate, events, VTT and stop relays on clips made by FFmpeg in a watched folder. FFmpeg
// runs behind a wrapper first on PATH that a test can make fail or hang.
#include "app/sidecar_program.hpp"
#include "platform/process.hpp"
#include "support/image_fixture.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A plain char pointer, so callers wrap one side in std::string before adding a route suffix with
// `+`.
constexpr const char* kSettings = "/api/settings/whisper";

// Puts a generated 64x48 picture at 4 frames a second in front of `args` as the first input, so
// `args` holds what follows it: a further input, then the output options and the file. The
// absolute path goes past the wrapper on PATH, so clips can be made whatever mode is set. A failed
// ASSERT here returns from this helper and not from the test.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(),
              {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=4"});
  auto run = platform::run_process("/usr/bin/ffmpeg", args);
  ASSERT_TRUE(run && run->succeeded());
}

// A clip of `seconds` with a sine as PCM audio in Matroska (none when `seconds` is "mute").
void make_clip(const fs::path& out, const std::string& seconds, bool audio = true) {
  // The `audio` flag alone decides whether there is a sound track. The generated picture never
  // ends by itself, so `-t` sets the length of the clip.
  if (!audio) return ffmpeg({"-t", seconds, "-c:v", "mpeg4", out.string()});
  // `-t` stands after both inputs, which makes it an output option that cuts the endless picture
  // and the endless tone at the same point.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", seconds, "-c:v",
          "mpeg4", "-c:a", "pcm_s16le", out.string()});
}

// The established loopback connections to `port`, from /proc/net/tcp.
int connections_to(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line of the table holds the column titles.
  std::getline(in, line);
  int n = 0;
  // The kernel prints ports as four upper-case hex digits, so 18003 is looked for as ":4653 ". The
  // closing space pins the match to the end of the address.
  const std::string remote = fmt::format(":{:04X} ", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    // On loopback both ends of a connection have a row here. Matching the peer column alone counts
    // the connecting end, so one connection adds one. State 01 is ESTABLISHED, which leaves out
    // sockets that are already closing.
    n += (peer + " ").ends_with(remote) && state == "01";
  }
  return n;
}

class SidecarSubtitles : public ::testing::Test {
 protected:
  SidecarSubtitles() {
    fs::create_directories(tools / "bin");
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      const fs::path script = tools / "bin" / name;
      // The mode file is read at each run of the wrapper, so a test can change it while the
      // program is up; a missing or empty file means a normal run. ffprobe clears the mode, so
      // probing still works while ffmpeg fails or hangs. In the hang case the shell writes its own
      // pid and then becomes `sleep` through exec, so the recorded pid is that of the process to
      // be ended. The last line uses an absolute path because a lookup on PATH would find the
      // wrapper again.
      std::ofstream(script) << "#!/bin/sh\n"
                            << "mode=$(cat '" << (tools / "mode").string() << "' 2>/dev/null)\n"
                            << "[ \"$(basename \"$0\")\" = ffmpeg ] || mode=\n"
                            << "if [ \"$mode\" = fail ]; then exit 1; fi\n"
                            << "if [ \"$mode\" = hang ]; then echo $$ > '"
                            << (tools / "ffmpeg.pid").string() << "'; exec sleep 600; fi\n"
                            << "exec /usr/bin/$(basename \"$0\") \"$@\"\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    fs::create_directories(tools / "tmp");
    fs::create_directories(tools / "gate");
    const char* path = std::getenv("PATH");
    // The upstream answers 404 to whatever it is asked. The wrapper folder comes first on PATH so
    // that it hides the system's ffmpeg and ffprobe.
    p = std::make_unique<test::SidecarProgram>(
        [](const test::RecordedRequest&) { return test::FakeUpstream::response(404, ""); },
        test::EnvList{{"PATH", (tools / "bin").string() + ":/usr/bin:" + (path ? path : "")},
                      {"TMPDIR", (tools / "tmp").string()},
                      {"WHISPER_STANDIN_GATE", (tools / "gate").string()}});
  }

  // The temporary stream closes at the end of the statement, so the mode is on disk when this
  // returns. It counts for FFmpeg runs that start later, not for one already running.
  void set_mode(const std::string& mode) { std::ofstream(tools / "mode") << mode; }
  // Lets the stand-in load its model of `size`.
  void open_gate(const std::string& size) { std::ofstream(tools / "gate" / size) << "open"; }
  // Returns the parsed body for refusals too, so a caller can check `detail`. A wrong status is
  // reported with the body, and the test goes on.
  json generate(const json& body, int status = 200) {
    const auto r = p->client.post(kSettings + std::string("/generate"), body.dump());
    EXPECT_EQ(r.status, status) << r.body;
    return r.json();
  }
  // The events of a stream until it ends; keep-alive comments are skipped.
  static std::vector<json> events_until_end(test::EventStream& stream) {
    std::vector<json> events;
    while (true) {
      // The 60 seconds apply to one block, not to the whole stream. An empty block ends the loop,
      // so the last event returned need not be a closing one and the caller has to check its type.
      const std::string block = stream.next_block(60s);
      if (block.empty()) break;
      if (!block.starts_with("data: ")) continue;
      // Six is the length of "data: "; the rest of the block is one JSON object.
      events.push_back(json::parse(block.substr(6)));
      const std::string type = events.back().at("type");
      if (type == "completed" || type == "error" || type == "stopped") break;
    }
    return events;
  }

  // Declared before `p`, so the program is destroyed first and the folder its wrappers live in
  // goes after it.
  test::TempDir tools_dir;
  const fs::path tools = tools_dir.path();
  std::unique_ptr<test::SidecarProgram> p;
};

// One long run, because the install and the started sidecar are shared by all the steps. The order
// matters: later steps rely on the stored settings, the cached VTT and the gates opened earlier.
TEST_F(SidecarSubtitles, GenerateStreamCacheStopAndFailThroughTheProgram) {
  auto& client = p->client;
  const auto installed = p->post_long(kSettings + std::string("/install"));
  ASSERT_EQ(installed.first, 200) << installed.second;
  EXPECT_EQ(installed.second.at("message"), "Whisper addon installed successfully");
  EXPECT_EQ(client.post(kSettings + std::string("/install"), "").json().at("message"),
            "Whisper addon is already installed");
  // Installed but not yet started, so the answer is 503 although the path does not exist either.
  EXPECT_EQ(client.post(kSettings + std::string("/generate"), R"({"file_path":"/x.mkv"})").status,
            503);
  ASSERT_EQ(client.post("/api/addons/whisper-subtitles/start", "").status, 200);
  json settings = client.get(kSettings).json();
  EXPECT_EQ(settings.at("status"),
            json({{"installed", true}, {"running", true}, {"faster_whisper_installed", true}}));
  EXPECT_EQ(settings.at("language"), "ja");

  // Settings: the allowed texts, the language's form, the clamped temperature.
  const auto refused = client.post(kSettings, R"({"model_size":"small","device":"tpu"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json().at("detail"), "Invalid device 'tpu'. Must be one of: cpu, cuda, auto");
  EXPECT_EQ(client.post(kSettings, R"({"language":"../x"})").json().at("detail"),
            "Invalid language '../x'");
  // A temperature above the range is pulled to 1.0 and not refused. The chunk length of 30 seconds
  // sets the chunk counts expected below.
  const json stored = client.post(kSettings, R"({"temperature":3,"chunk_duration":30})").json();
  EXPECT_EQ(stored.at("temperature"), 1.0);
  EXPECT_EQ(stored.at("model_size"), "medium");
  EXPECT_FALSE(stored.contains("status"));

  const fs::path videos = p->media / "videos";
  fs::create_directories(videos);
  // With chunks of 30 seconds, 65 seconds make three: 30, 30 and 5. The 60.3 second clip makes
  // two, as the remaining 0.3 seconds get no chunk of their own.
  make_clip(videos / "clip.mkv", "65");
  make_clip(videos / "short.mkv", "60.3");
  make_clip(videos / "mute.mkv", "5", false);
  // The same content under other names: results are cached beside the video under its stem, so
  // these copies do not meet the result made for clip.mkv.
  for (const char* copy : {"stopped.mkv", "failing.mkv"}) {
    fs::copy_file(videos / "clip.mkv", videos / copy);
  }
  p->watch(videos, json::object());

  const std::string clip = (videos / "clip.mkv").string();
  json started = generate({{"file_path", clip}, {"language", "ja"}, {"task", "translate"}});
  const std::string id = started.at("stream_id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(started.at("vtt_url"), "/api/settings/whisper/vtt/" + id + "/subtitles.vtt");
  EXPECT_EQ(started.at("events_url"), "/api/settings/whisper/events/" + id);
  EXPECT_EQ(started.at("success"), true);
  EXPECT_EQ(started.at("cached"), false);
  auto stream = client.open_stream(started.at("events_url"));
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  // The gate opens after the stream is connected, so the job cannot run ahead of the listener and
  // the full list of events can be compared.
  open_gate("medium");
  std::vector<std::string> types;
  std::vector<double> progress;
  const auto events = events_until_end(stream);
  for (const auto& e : events) {
    types.push_back(e.at("type"));
    if (e.at("type") == "progress") progress.push_back(e.at("progress"));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"started", "cue", "progress", "cue", "progress", "cue",
                                             "progress", "completed"}));
  // The end of each chunk over the length of the clip: 30/65 is 46.2, 60/65 is 92.3 and 65/65 is
  // 100.
  EXPECT_EQ(progress, (std::vector<double>{46.2, 92.3, 100.0}));
  const fs::path cache = videos / "clip.ja.translated.vtt";
  EXPECT_EQ(events.back().at("chunks_processed"), 3);
  EXPECT_EQ(events.back().at("cue_path"), cache.string());
  const auto vtt = client.get(started.at("vtt_url"));
  EXPECT_EQ(vtt.status, 200);
  EXPECT_EQ(vtt.header("content-type"), "text/vtt; charset=utf-8");
  EXPECT_TRUE(vtt.body.starts_with("WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nLine "));
  // The arrow in a cue's time line holds one '>', so three of them mean three cues.
  EXPECT_EQ(std::count(vtt.body.begin(), vtt.body.end(), '>'), 3);
  EXPECT_EQ(test::read_file(cache), vtt.body);
  EXPECT_EQ(json::parse(test::read_file(cache.string() + ".varnica.json")).at("task"), "translate");

  const json again = generate({{"file_path", clip}, {"language", "ja"}, {"task", "translate"}});
  EXPECT_EQ(again.at("cached"), true);
  EXPECT_EQ(again.at("completed"), true);
  EXPECT_EQ(again.at("cue_path"), cache.string());
  // A cached answer still gets a stream id of its own, and the VTT route serves the stored text
  // under it.
  EXPECT_NE(again.at("stream_id"), id);
  EXPECT_EQ(client.get(again.at("vtt_url")).body, vtt.body);

  auto short_stream = client.open_stream(
      generate({{"file_path", (videos / "short.mkv").string()}}).at("events_url"));
  EXPECT_EQ(events_until_end(short_stream).back().at("chunks_processed"), 2);

  // Refusals: no audio, a language that would leave the folder, a file outside it, unknown ids.
  EXPECT_EQ(generate({{"file_path", (videos / "mute.mkv").string()}}, 500).at("detail"),
            "No audio stream found in video");
  // The number of entries is compared before and after the refusal, which shows that the bad
  // language wrote no file in the folder.
  const auto before = std::distance(fs::directory_iterator(videos), fs::directory_iterator());
  EXPECT_EQ(generate({{"file_path", clip}, {"language", "../x"}}, 400).at("detail"),
            "Invalid language '../x'");
  EXPECT_EQ(std::distance(fs::directory_iterator(videos), fs::directory_iterator()), before);
  // This file lies in the parent of the watched folder, so being near it is not enough.
  make_clip(p->media / "outside.mkv", "1");
  EXPECT_EQ(generate({{"file_path", (p->media / "outside.mkv").string()}}, 403).at("detail"),
            "Path is not within a watched directory");
  const auto unknown = client.get("/api/settings/whisper/events/nope");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.json().at("detail"),
            R"(Whisper addon SSE endpoint returned 404: {"detail":"Stream not found"})");
  const auto no_vtt = client.get("/api/settings/whisper/vtt/nope/subtitles.vtt");
  EXPECT_EQ(no_vtt.status, 404);
  EXPECT_EQ(no_vtt.header("content-type"), "text/vtt; charset=utf-8");

  // A stop while FFmpeg extracts: the streams end with "stopped" and nothing is left behind.
  set_mode("hang");
  const json hung = generate({{"file_path", (videos / "stopped.mkv").string()}});
  auto hung_stream = client.open_stream(hung.at("events_url"));
  // A client that leaves the events route takes its sidecar connection along.
  const int relayed = connections_to(18003);
  {
    auto leaving = client.open_stream(hung.at("events_url"));
    p->wait_until("the relay to connect", [&] { return connections_to(18003) > relayed; });
  }
  p->wait_until("the left stream's connection to close",
                [&] { return connections_to(18003) == relayed; });
  // The pid file shows that the extraction is running, so the stop below meets a live FFmpeg and
  // not a job still waiting to begin.
  p->wait_until("ffmpeg to hang", [&] { return fs::exists(tools / "ffmpeg.pid"); });
  int pid = 0;
  std::ifstream(tools / "ffmpeg.pid") >> pid;
  EXPECT_EQ(client.post(kSettings + std::string("/stop"), "").json(),
            json({{"success", true}, {"message", "All streams stopped"}}));
  EXPECT_EQ(events_until_end(hung_stream).back().at("type"), "stopped");
  EXPECT_EQ(client.get(hung.at("vtt_url")).status, 404);
  EXPECT_TRUE(test::process_ends(pid));
  EXPECT_TRUE(fs::is_empty(tools / "tmp"));
  EXPECT_FALSE(fs::exists(videos / "stopped.ja.translated.vtt"));

  // A failing first chunk fails the job: "error", nothing cached. (Another model size, so
  // that the job waits for the stream to connect.)
  set_mode("fail");
  ASSERT_EQ(client.post(kSettings, R"({"model_size":"small"})").status, 200);
  auto failing = client.open_stream(
      generate({{"file_path", (videos / "failing.mkv").string()}}).at("events_url"));
  open_gate("small");
  const auto failed = events_until_end(failing);
  // Must stop the test here, since `back()` on an empty vector is undefined.
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().at("type"), "error");
  EXPECT_EQ(failed.back().at("error"), "Failed to extract audio");
  EXPECT_FALSE(fs::exists(videos / "failing.ja.translated.vtt"));
  set_mode("");

  // The add-on stopped: the relays answer 503 before looking at anything.
  ASSERT_EQ(client.post("/api/addons/whisper-subtitles/stop", "").status, 200);
  // This clip has a cached result, yet the answer is 503: the running check comes before the
  // cache.
  EXPECT_EQ(generate({{"file_path", clip}}, 503).at("detail"),
            "Whisper addon is not running. Install and start it first.");
  EXPECT_EQ(client.get(kSettings).json().at("status").at("running"), false);
}

}  // namespace
}  // namespace varnica
