// The SVP relays and the session proxy against the real SVP sidecar, which the program starts
// on a free loopback port: the stand-in vspipe and vapoursynth of the sidecar's own tests,
// two empty SVPflow plugins, a private snapshot folder, and a clip made by FFmpeg in a
// watched folder.
#include "addons/files.hpp"
#include "addons/manager.hpp"
#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/process.hpp"
#include "playback/svp_snapshot.hpp"
#include "support/addon_fixture.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace varnica::routes::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Climbs from this source file through settings and routes to the tests folder, then down to
// addons/standins. It rests on __FILE__, so the source tree must still be where it was when this
// was built.
const fs::path kStandIns =
    fs::path(__FILE__).parent_path().parent_path().parent_path() / "addons" / "standins";

// A graph as SVP Manager writes one: it loads the plugins itself and sets the output.
constexpr std::string_view kGraph = R"(
import os
PLUGINS = os.environ["VARNICA_SVP_PLUGIN_PATH"]
core.std.LoadPlugin(path=PLUGINS + "/libsvpflow1.so")
core.std.LoadPlugin(path=PLUGINS + "/libsvpflow2.so")
super_clip = core.svp1.Super(video_in, "{gpu:0}")
vectors = core.svp1.Analyse(super_clip["clip"], super_clip["data"], video_in, "{gpu:0}")
smooth = core.svp2.SmoothFps(video_in, super_clip["clip"], super_clip["data"], vectors["clip"],
                             vectors["data"], "{rate:{num:1,den:1}}", src=video_in,
                             fps=container_fps)
smooth.set_output()
)";

// Creates the folder and returns its path, so that a const member can be initialised in one
// expression. The chmod is separate because the mode of a newly made directory depends on the
// umask, and the snapshot folder has to be 0700 exactly.
fs::path folder(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}

// Makes three seconds of test picture at 24000/1001 frames a second, about 72 frames, with a sine
// tone so that there is sound to carry too. The function returns void because ASSERT_TRUE can only
// be used in one that does.
void make_clip(const fs::path& file) {
  const auto made = platform::run_process("ffmpeg", {"-v",
                                                     "error",
                                                     "-y",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "testsrc2=s=320x240:r=24000/1001:d=3",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "sine=frequency=440:d=3",
                                                     "-c:a",
                                                     "aac",
                                                     "-shortest",
                                                     "-c:v",
                                                     "libx264",
                                                     "-preset",
                                                     "ultrafast",
                                                     "-pix_fmt",
                                                     "yuv420p",
                                                     file.string()});
  ASSERT_TRUE(made && made->succeeded()) << file;
}

// Gives ffprobe's output, with one codec name for each stream. When ffprobe cannot be run the
// result is empty, so a search for a codec in it fails and the caller's check reports it.
std::string codecs_of(const fs::path& file) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::OutputMode::Capture;
  const auto probed = platform::run_process(
      "ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()}, o);
  return probed ? probed->stdout_bytes : "";
}

// The video frames FFmpeg decodes from `file`, or -1 when it cannot.
int decoded_frames(const fs::path& file) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::OutputMode::Capture;
  // The -count_frames option makes ffprobe decode the stream and count, so the number does not
  // come from what the container claims.
  const auto probed = platform::run_process(
      "ffprobe",
      {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=nb_read_frames", "-of", "csv=p=0", file.string()},
      o);
  if (!probed || !probed->succeeded()) return -1;
  try {
    // stoi reads the leading digits and ignores the line end after them. Output without a number
    // makes it throw, which becomes -1 like a failed run.
    return std::stoi(probed->stdout_bytes);
  } catch (const std::exception&) {
    return -1;
  }
}

// Runs the program with a real add-on manager set up to start the sidecar when a request needs it.
// The members prepare what that process will look for: plugins, snapshots, environment and port.
class SvpSidecarRoutes : public ::testing::Test {
 protected:
  SvpSidecarRoutes() : server_(options()) {}

  test::AppTestServer::Options options() {
    test::AppTestServer::Options o;
    o.configure = [this](app::AppState& state) {
      varnica::addons::AddonManagerOptions m;
      m.data_dir = state.data_dir();
      m.health.pause = 50ms;
      // The port is copied into the callback and given whatever the add-on's name, so a sidecar
      // that is stopped and started again comes back on the same one.
      m.port = [port = port_](std::string_view) { return port; };
      // The virtual environment is laid down before the manager is built, at the place where the
      // manager's helper says the "svp" one belongs.
      test::make_system_venv(varnica::addons::addon_venv_dir(state.data_dir(), "svp"));
      state.addons = std::make_shared<varnica::addons::AddonManager>(std::move(m));
    };
    return o;
  }

  void SetUp() override {
    for (const char* name : {"libsvpflow1.so", "libsvpflow2.so"})
      test::write_file(plugins_ / name, "");
    make_clip(watched_ / "clip.mp4");
    auto conn = server_.state().libraries.primary()->pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().execute("INSERT INTO watch_directories (path) VALUES (?1)",
                                    fs::canonical(watched_).string()));
  }
  // Stops the sidecar while the server, the environment overrides and the folders still exist; the
  // members are destroyed only after TearDown.
  void TearDown() override { server_.state().addons->shutdown(); }

  // An add-on for which the manager has no status counts as not running.
  bool svp_running() const {
    const auto status = server_.state().addons->status_of("svp");
    return status && status->is(varnica::addons::AddonStatus::State::Running);
  }
  // Writes `text` as the bridge would and records it in the state's snapshot slot.
  fs::path record_snapshot(std::string_view text, std::uint64_t revision) {
    // The hash is taken over the same bytes that are written, and the file name carries it with
    // the revision. The file is written before the slot is set, so the slot never points at a
    // graph that is not there yet.
    const std::string sha = hex_encode(sha256(text));
    const fs::path file = snapshots_ / ("graph-" + std::to_string(revision) + "-" + sha + ".vpy");
    test::write_file(file, text);
    playback::SvpManagerSnapshot snapshot;
    snapshot.revision = revision;
    snapshot.snapshot_path = file;
    snapshot.snapshot_sha256 = sha;
    server_.state().svp_manager_snapshot->set(snapshot);
    return file;
  }
  std::string clip() const { return (watched_ / "clip.mp4").string(); }

  // The order of the members matters: the root exists before the folders in it, and the folders
  // before the environment variables that name them. The server comes last, so a sidecar it starts
  // inherits those variables, and it is the first to be destroyed.
  test::TempDir root_;
  const fs::path plugins_ = folder(root_.path() / "plugins");
  const fs::path snapshots_ = folder(root_.path() / "snapshots", 0700);
  const fs::path watched_ = folder(root_.path() / "watched");
  test::ScopedEnv vspipe_{"VARNICA_VSPIPE", (kStandIns / "vspipe").string()};
  test::ScopedEnv plugin_env_{"VARNICA_SVP_PLUGIN_PATH", plugins_.string()};
  test::ScopedEnv snapshot_env_{"VARNICA_SVP_SNAPSHOT_ROOT", snapshots_.string()};
  const std::uint16_t port_ = test::free_loopback_port();
  test::AppTestServer server_;
};

TEST_F(SvpSidecarRoutes, PlayStartsTheSidecarAndTheStreamComesThroughTheProgramUntilStopped) {
  auto c = server_.client();
  // A file outside the watched folders never reaches (or starts) the sidecar.
  test::write_file(root_.path() / "elsewhere.mp4", "x");
  const auto outside =
      c.post("/api/settings/svp/play",
             json({{"file_path", (root_.path() / "elsewhere.mp4").string()}}).dump());
  EXPECT_EQ(outside.status, 403);
  // The refusal must come before the add-on is started, not only before the request is forwarded.
  EXPECT_FALSE(svp_running());

  const auto played = c.post("/api/settings/svp/play", json({{"file_path", clip()}}).dump());
  ASSERT_EQ(played.status, 200) << played.body;
  EXPECT_TRUE(svp_running());
  const std::string url = played.json().at("stream_url");
  ASSERT_EQ(url.rfind("/api/settings/svp/stream/", 0), 0u) << url;
  ASSERT_TRUE(url.ends_with("/stream.m3u8")) << url;
  const auto playlist = c.get(url);
  ASSERT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(playlist.body.find("segment_000.ts"), std::string::npos) << playlist.body;
  // The 11 characters cut off are "stream.m3u8", which the check above made sure of; the slash
  // before them stays.
  const std::string segment_url = url.substr(0, url.size() - 11) + "segment_000.ts";
  const auto segment = c.get(segment_url);
  ASSERT_EQ(segment.status, 200);
  EXPECT_EQ(segment.header("content-type"), "video/mp2t");
  // The bytes go into a file because ffprobe is given a path to read.
  test::write_file(root_.path() / "segment_000.ts", segment.body);
  const std::string codecs = codecs_of(root_.path() / "segment_000.ts");
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;

  ASSERT_EQ(c.request("POST", "/api/settings/svp/stop").status, 200);
  // A 404 means that the sidecar is still up and no longer knows the stream. Had the add-on itself
  // been stopped, the stream route would answer 503.
  EXPECT_EQ(c.get(url).status, 404);
}

TEST_F(SvpSidecarRoutes, SessionsOpenWithTheBridgesSnapshotOnlyWhileItIsUnchanged) {
  auto c = server_.client();
  const std::string open =
      json({{"protocol_version", 1}, {"generation", 1}, {"file_path", clip()}}).dump();
  // The snapshot has to be recorded before the first open, since an open without any graph is
  // refused with 503.
  const fs::path graph = record_snapshot(kGraph, 1);
  const auto opened = c.post("/api/settings/svp/sessions", open);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session = opened.json().at("session_id");
  const auto status = c.get("/api/settings/svp/sessions/" + session);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json().at("session_id"), session);
  const auto stopped =
      c.request("DELETE", "/api/settings/svp/sessions/" + session + "?expected_generation=1");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(c.get("/api/settings/svp/sessions/" + session).status, 404);
  // A session request finds the add-on stopped and starts it before forwarding.
  ASSERT_TRUE(server_.state().addons->stop_addon("svp", false));
  // The restarted sidecar knows nothing of the earlier session, so 404 is the expected answer. The
  // point is the check after it: the GET alone brought the process back up.
  EXPECT_EQ(c.get("/api/settings/svp/sessions/" + session).status, 404);
  EXPECT_TRUE(svp_running());

  json chosen = json::parse(open);
  // This graph equals the recorded one in each field. It is refused all the same, so it is the
  // presence of the key that counts and not its content.
  chosen["graph"] = {{"kind", "manager_snapshot"},
                     {"revision", 1},
                     {"snapshot_path", graph.string()},
                     {"snapshot_sha256", hex_encode(sha256(kGraph))}};
  EXPECT_EQ(c.post("/api/settings/svp/sessions", chosen.dump()).status, 400);

  // Rewrites the file while the slot keeps the old hash. The open passes on that hash, which no
  // longer fits the bytes on disk.
  test::write_file(graph, std::string(kGraph) + "\n# changed\n");
  const auto changed = c.post("/api/settings/svp/sessions", open);
  EXPECT_EQ(changed.status, 503);
  EXPECT_NE(changed.body.find("SVP Manager snapshot hash does not match"), std::string::npos)
      << changed.body;
}

TEST_F(SvpSidecarRoutes, SessionPiecesComeThroughTheProgramAndJoinIntoTheWholeClip) {
  auto c = server_.client();
  record_snapshot(kGraph, 1);
  const auto opened =
      c.post("/api/settings/svp/sessions",
             json({{"protocol_version", 1}, {"generation", 1}, {"file_path", clip()}}).dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string base =
      "/api/settings/svp/sessions/" + opened.json().at("session_id").get<std::string>();

  // Read as a player does: each piece fetched when announced, then acknowledged, so that the
  // session's budget never holds production back.
  const auto fetch = [&](const std::string& filename) {
    const auto piece = c.get(base + "/segments/1/" + filename);
    EXPECT_EQ(piece.status, 200) << filename << ": " << piece.body;
    EXPECT_EQ(piece.header("content-type"), "video/mp4") << filename;
    return piece.body;
  };
  // Takes the body by value so that it can add the protocol version and generation, which match
  // those of the open request, without changing the caller's object.
  const auto acknowledge = [&](const std::string& path, json body) {
    body["protocol_version"] = 1;
    body["generation"] = 1;
    const auto acked = c.request("DELETE", base + path, body.dump());
    EXPECT_EQ(acked.status, 200) << path << ": " << acked.body;
  };
  // The init piece goes in first and the segments are appended in the order they are announced,
  // which makes one playable fragmented MP4.
  std::string joined;
  std::vector<json> segments;
  // Starts at -1 so that the first request asks for events from the very beginning; after that
  // each page says where the next one starts.
  std::int64_t cursor = -1;
  bool ended = false;
  // Bounds the loop, so a session that stops producing fails the test with a count of its pieces
  // and does not hang it.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!ended) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << "the session never ended; pieces so far: " << segments.size();
    const auto batch = c.get(base + "/events?after=" + std::to_string(cursor));
    ASSERT_EQ(batch.status, 200) << batch.body;
    const json page = batch.json();
    cursor = page.at("next_cursor");
    for (const json& event : page.at("events")) {
      const std::string type = event.at("type");
      ASSERT_NE(type, "terminal_error") << event.dump();
      if (type == "init_ready") {
        // An empty string doubles as the sign that no init piece has come yet, which catches both
        // a late init and a second one.
        ASSERT_TRUE(joined.empty()) << "the init piece came after a segment or twice";
        joined = fetch(event.at("init_segment").at("filename"));
        acknowledge("/segments/init", json::object());
      } else if (type == "segment_ready") {
        ASSERT_FALSE(joined.empty()) << "a segment came before the init piece";
        const json& segment = event.at("segment");
        joined += fetch(segment.at("filename"));
        acknowledge("/segments", {{"sequence", segment.at("sequence")}});
        segments.push_back(segment);
      } else if (type == "ended") {
        ended = true;
      }
    }
    // Waits only when a page brought nothing, so a backlog of events is read without delay.
    if (!ended && page.at("events").empty()) std::this_thread::sleep_for(50ms);
  }

  ASSERT_GE(segments.size(), 2u);
  double position = 0;
  for (const json& segment : segments) {
    // Each segment must begin where the one before it ended, within a millisecond: one that starts
    // at 0 and lasts 1.0 puts the next at 1.0. The position is set anew from each segment's own
    // start, so small rounding errors do not add up.
    EXPECT_NEAR(segment.at("source_start").get<double>(), position, 0.001) << segment.dump();
    position = segment.at("source_start").get<double>() + segment.at("duration").get<double>();
  }
  test::write_file(root_.path() / "joined.mp4", joined);
  const int frames = decoded_frames(root_.path() / "joined.mp4");
  // Needed beside the equality below, because two failed counts would both be -1 and compare
  // equal. The graph asks for a rate of 1/1, so the joined pieces must have as many frames as the
  // clip.
  EXPECT_GT(frames, 0);
  EXPECT_EQ(frames, decoded_frames(clip()));
  // Every piece fetched was acknowledged, so nothing may be left in the session's buffer.
  EXPECT_EQ(c.get(base).json().at("buffered_bytes"), 0);

  const auto stopped = c.request("DELETE", base + "?expected_generation=1");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json().at("state"), "stopped");
}

}  // namespace
}  // namespace varnica::routes::settings
