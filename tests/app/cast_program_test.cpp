// Casting through the real program: the cast add-on installed through its settings route over
// the stand-in pychromecast and async-upnp-client and started on its catalog port, a fake
// DLNA renderer found by a loopback SSDP responder, a stand-in Chromecast, and clips made by
// FFmpeg in a watched folder. The receivers fetch what they are told to play from the program.
#include "app/sidecar_program.hpp"
#include "platform/process.hpp"
#include "support/addon_fixture.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The logging and overwrite flags go in front, so they hold for any arguments. A failed ASSERT
// returns only from this helper: the test is marked failed, but the caller still runs its next
// step.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  auto run = platform::run_process("/usr/bin/ffmpeg", args);
  ASSERT_TRUE(run && run->succeeded());
}

// The receivers' process: one line of JSON with their ports, then it serves until killed.
struct Receivers {
  // Construction blocks until the script has printed its line, so the ports are known before
  // anything uses them. It is read a byte at a time to stop exactly at the newline. A script that
  // exits without printing leaves an empty line, and json::parse throws.
  Receivers() {
    platform::ProcessOptions o;
    o.stdout_mode = platform::OutputMode::Pipe;
    auto started =
        platform::Process::spawn("/usr/bin/python3", {test::cast_receivers_script().string()}, o);
    if (!started) throw std::runtime_error(started.error().message);
    process = std::move(*started);
    const int fd = process.take_stdout();
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    ports = json::parse(line);
    const std::string url = ports.at("renderer");
    renderer_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  json state() { return test::HttpClient(renderer_port).get("/_state").json(); }
  // Changes the renderer's transport state behind the program's back, with no cast command sent.
  // This is how a test makes a receiver stop by itself.
  void set_transport(const std::string& s) {
    test::HttpClient(renderer_port).post("/_state", json{{"transport", s}}.dump());
  }
  platform::Process process;
  json ports;
  std::uint16_t renderer_port = 0;
};

// A GET of `url` from the source address `from`, by curl: status and body.
std::pair<int, std::string> fetch_from(const std::string& from, const std::string& url) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::OutputMode::Capture;
  // curl writes the body, then a newline and the status code, which lets one captured output carry
  // both.
  auto run =
      platform::run_process("curl", {"-s", "--interface", from, "-w", "\n%{http_code}", url}, o);
  if (!run) return {0, ""};
  const auto& out = run->stdout_bytes;
  // The body may hold newlines of its own, so the split is at the last one: "{...}\n404" gives 404
  // and "{...}". The pair {0, ""} above stands for a curl that could not be run.
  const auto nl = out.rfind('\n');
  return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
}

class SidecarCast : public ::testing::Test {
 protected:
  SidecarCast() {
    // The outer braces are the array's list and the next pair is the object, so this is one record
    // with five members. Its uuid comes back in the device id "chromecast-cc-1".
    const json chromecasts = json::array({{{"uuid", "cc-1"},
                                           {"friendly_name", "Kitchen"},
                                           {"model_name", "Chromecast"},
                                           {"host", "127.0.0.1"},
                                           {"port", 8009}}});
    p = std::make_unique<test::SidecarProgram>(
        [](const test::RecordedRequest&) { return test::FakeUpstream::response(404, ""); },
        test::EnvList{{"VARNICA_CAST_STANDIN_SSDP",
                       fmt::format("127.0.0.1:{}", receivers.ports.at("ssdp").get<int>())},
                      {"VARNICA_CAST_STANDIN_CHROMECASTS", chromecasts.dump()},
                      {"VARNICA_CAST_STANDIN_LOG", (log_dir.path() / "chromecast.log").string()},
                      {"VARNICA_LOCAL_IP_PROBE", "127.0.0.1"}});
  }

  // The Chromecast stand-in's records, one JSON object a line.
  std::vector<json> chromecast_log() {
    // The log is opened afresh on each call, so the result holds all records written so far. A log
    // that does not exist yet gives an empty vector, on which a caller must not use back().
    std::ifstream in(log_dir.path() / "chromecast.log");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The image id is only a label here: the default 7 shows up in the title the renderer receives,
  // "Varnica #7 - ...", while the file is chosen by its path.
  test::HttpResponse play(const fs::path& file, const std::string& device, int image = 7) {
    return p->client.post(
        "/api/cast/play",
        json{{"image_id", image}, {"device_id", device}, {"file_path", file.string()}}.dump());
  }
  // Data events of the status stream until `done` holds for one.
  static json event_until(test::EventStream& stream, const std::function<bool(const json&)>& done) {
    // At most 30 blocks are read, and those without data count too, so a stream that never shows
    // the wanted event still ends the test. The null returned then makes a caller's at() throw.
    for (int i = 0; i < 30; ++i) {
      const std::string block = stream.next_block(20s);
      if (!block.starts_with("data: ")) continue;
      json event = json::parse(block.substr(6));
      if (done(event)) return event;
    }
    ADD_FAILURE() << "no such status event";
    return json();
  }
  // The add-on must be installed before it can be started. The ASSERTs leave only this helper, so
  // after a failure here the test goes on and reports further errors.
  void install_and_start() {
    const auto installed = p->post_long("/api/settings/cast/install");
    ASSERT_EQ(installed.first, 200) << installed.second;
    ASSERT_EQ(p->client.post("/api/addons/cast/start", "").status, 200);
  }

  // The order of these members matters: the receivers and the log folder must exist before the
  // constructor body passes their port and path to the program, and the program, declared last, is
  // destroyed first.
  Receivers receivers;
  test::TempDir log_dir;
  std::unique_ptr<test::SidecarProgram> p;
};

TEST_F(SidecarCast, ARendererPlaysPausesSeeksAndStops) {
  auto& c = p->client;
  EXPECT_EQ(c.get("/api/settings/cast").json(),
            json({{"enabled", true},
                  {"installing", false},
                  {"installed", false},
                  {"running", false},
                  {"status", {{"installed", false}, {"running", false}}}}));
  // Without the add-on, reading the devices still succeeds with an empty list and the reason. Only
  // the refresh, which needs the add-on, fails with 503, and stopping when nothing is cast counts
  // as success.
  EXPECT_EQ(c.get("/api/cast/devices").json(),
            json({{"devices", json::array()}, {"addon_status", "not_running"}}));
  const auto refresh = c.post("/api/cast/devices/refresh", "");
  EXPECT_EQ(refresh.status, 503);
  EXPECT_EQ(refresh.json().at("detail"), "Cast addon is not running");
  EXPECT_EQ(c.post("/api/cast/stop", "").json(), json({{"success", true}, {"status", "idle"}}));
  install_and_start();
  EXPECT_EQ(c.get("/api/settings/cast").json().at("status"),
            json({{"installed", true}, {"running", true}}));

  const auto devices = c.get("/api/cast/devices").json().at("devices");
  ASSERT_EQ(devices.size(), 2u) << devices;
  EXPECT_EQ(devices[0].at("id"), "chromecast-cc-1");
  EXPECT_EQ(devices[1].at("id"), "dlna-uuid:abc");
  EXPECT_EQ(devices[1].at("model"), "Renderer/2.1");

  const fs::path videos = p->media / "videos";
  fs::create_directories(videos);
  // The name carries the characters that XML reserves. The renderer must see them escaped in the
  // raw metadata, "Tom &amp; Jerry &lt;1&gt;", and plain again in the parsed title.
  const fs::path clip = videos / "Tom & Jerry <1>.mkv";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=4", "-t", "2", "-c:v", "mpeg4",
          clip.string()});
  p->watch(videos, json::object());

  // Refused before any add-on call: outside the watched folders, a missing file, an action.
  const fs::path outside = p->media / "outside.mkv";
  fs::copy_file(clip, outside);
  // Outside, a path answers the same whether or not it exists, also through a missing folder
  // inside a watched one.
  EXPECT_EQ(play(outside, "dlna-uuid:abc").status, 403);
  EXPECT_EQ(play(p->media / "absent.mkv", "dlna-uuid:abc").status, 403);
  // The first ".." undoes "none" and the second leaves "videos", so the path means
  // media/absent.mkv. A comparison of the unresolved text would take it for a file inside the
  // watched folder and answer 404.
  EXPECT_EQ(play(videos / "none" / ".." / ".." / "absent.mkv", "dlna-uuid:abc").status, 403);
  const auto missing = play(videos / "gone.mkv", "dlna-uuid:abc");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json().at("detail"), "File not found on disk");
  EXPECT_EQ(play(clip, "dlna-nobody").json().at("detail"), "Device not found: dlna-nobody");
  // None of the plays refused above, the unknown device's included, may have reached the renderer.
  EXPECT_TRUE(receivers.state().at("actions").empty());
  // Stopping has a route of its own, so "stop" is not among the control actions, and the message
  // lists those that are.
  const auto invalid = c.post("/api/cast/control", R"({"action":"stop"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.json().at("detail"),
            "Invalid action 'stop'. Must be one of: play, resume, pause, seek, volume");

  const auto cast = play(clip, "dlna-uuid:abc");
  ASSERT_EQ(cast.status, 200) << cast.body;
  const std::string url = cast.json().at("media_url");
  // The doubled braces are fmt's escape for a literal {36}, the length of a UUID with its dashes.
  // The whole URL must match, so the clip's real name cannot appear in it, only its extension.
  EXPECT_TRUE(std::regex_match(
      url,
      std::regex(fmt::format(
          "http://127\\.0\\.0\\.1:{}/api/cast-media/[0-9a-f-]{{36}}/file/media\\.mkv", p->port))))
      << url;
  EXPECT_EQ(cast.json().at("status"), "casting");
  EXPECT_EQ(cast.json().at("file_path"), clip.string());
  json renderer = receivers.state();
  EXPECT_FALSE(renderer.contains("didl_error")) << renderer.at("metadata");
  EXPECT_EQ(renderer.at("title"), "Varnica #7 - Tom & Jerry <1>");
  EXPECT_NE(renderer.at("metadata").get<std::string>().find("Tom &amp; Jerry &lt;1&gt;"),
            std::string::npos);
  EXPECT_EQ(renderer.at("content_type"), "video/x-matroska");
  // The renderer fetched the first 1024 bytes by itself while being told to play. The total after
  // the slash must be the size of the whole clip, not of the part sent.
  const json fetched = renderer.at("fetches").at(0);
  EXPECT_EQ(fetched.at("status"), 206);
  EXPECT_EQ(fetched.at("content_range"), fmt::format("bytes 0-1023/{}", fs::file_size(clip)));

  // Served to the receiver's address only, with the strict range rules and preconditions.
  const std::string path = url.substr(url.find("/api/"));
  EXPECT_EQ(fetch_from("127.0.0.2", url),
            (std::pair<int, std::string>{404, R"({"detail":"Media not found"})"}));
  EXPECT_EQ(c.head(path).header("content-length"), std::to_string(fs::file_size(clip)));
  // Two ranges in one request are refused outright, not answered in several parts. The date in the
  // next request lies before the clip was written, so its precondition fails with 412.
  EXPECT_EQ(c.get(path, {{"Range", "bytes=0-1,4-5"}}).status, 416);
  EXPECT_EQ(c.get(path, {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 412);

  // One stream stays open to the end of the test, so events come in order and each wait below
  // starts where the last one stopped.
  auto stream = c.open_stream("/api/cast/status");
  const json playing = event_until(stream, [](const json& e) { return e.contains("live"); });
  EXPECT_EQ(playing.at("status"), "casting");
  EXPECT_EQ(playing.at("live").at("status"), "playing");
  EXPECT_EQ(playing.at("addon_running"), true);
  EXPECT_EQ(playing.at("current_media").at("media_url"), url);

  EXPECT_EQ(c.post("/api/cast/control", R"({"action":"pause"})").json().at("state"), "paused");
  event_until(stream, [](const json& e) { return e.at("status") == "paused"; });
  // The fraction is dropped: 95.5 becomes 95 seconds, which is 60 + 35 and reaches the renderer as
  // 00:01:35.
  const auto seek = c.post("/api/cast/control", R"({"action":"seek","value":95.5})").json();
  EXPECT_EQ(seek.at("current_time"), 95);
  EXPECT_EQ(receivers.state().at("actions").back().at("args").at("Target"), "00:01:35");

  EXPECT_EQ(c.post("/api/cast/stop", "").json(), json({{"success", true}, {"status", "idle"}}));
  EXPECT_EQ(receivers.state().at("transport"), "STOPPED");
  // Stopping also withdraws the media URL, which the same client could read a moment ago.
  const auto gone = c.get(path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json().at("detail"), "Media not found");

  // A receiver that stops by itself ends the cast at the next live status.
  const std::string again = play(clip, "dlna-uuid:abc").json().at("media_url");
  // Reading on to a live event of the new cast also uses up any idle event left from the stop
  // above, which would otherwise satisfy the wait for idle below at once.
  event_until(stream,
              [](const json& e) { return e.contains("live") && e.at("status") == "casting"; });
  receivers.set_transport("STOPPED");
  const json ended = event_until(stream, [](const json& e) { return e.at("status") == "idle"; });
  EXPECT_TRUE(ended.at("current_media").is_null());
  EXPECT_EQ(c.get(again.substr(again.find("/api/"))).status, 404);

  // The add-on stopped: the events go on without asking it; the cast stays recorded.
  ASSERT_EQ(play(clip, "dlna-uuid:abc").status, 200);
  ASSERT_EQ(c.post("/api/addons/cast/stop", "").status, 200);
  // Events around the stop may still carry a live status or the error of asking for one. The wait
  // passes over both until an event has neither.
  const json stopped = event_until(stream, [](const json& e) {
    return e.at("addon_running") == false && !e.contains("live") &&
           !e.contains("live_status_error");
  });
  EXPECT_EQ(stopped.at("status"), "casting");
}

TEST_F(SidecarCast, AChromecastPlaysCompatibleFilesDirectAndTranscodesTheRest) {
  install_and_start();
  const fs::path videos = p->media / "videos";
  fs::create_directories(videos);
  const fs::path mp4 = videos / "full hd.mp4";
  const fs::path mkv = videos / "full hd.mkv";
  // The test source yields RGB frames, so yuv420p has to be asked for: libx264 would otherwise
  // choose a 4:4:4 layout, which the High profile does not cover. Both sources are endless, and -t
  // 2 ends them.
  ffmpeg({"-f",      "lavfi",     "-i",         "testsrc=size=1920x1080:rate=30000/1001",
          "-f",      "lavfi",     "-i",         "sine=frequency=440",
          "-t",      "2",         "-c:v",       "libx264",
          "-preset", "ultrafast", "-profile:v", "high",
          "-level",  "4.0",       "-pix_fmt",   "yuv420p",
          "-c:a",    "aac",       "-shortest",  mp4.string()});
  // The streams are copied unchanged, so the container is the only difference between the two
  // files and must be the reason for the transcode.
  ffmpeg({"-i", mp4.string(), "-c", "copy", mkv.string()});
  p->watch(videos, json::object());

  const auto direct = play(mp4, "chromecast-cc-1");
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_TRUE(std::string(direct.json().at("media_url")).ends_with("/file/media.mp4"));
  json played = chromecast_log().back();
  EXPECT_EQ(played.at("content_type"), "video/mp4");
  EXPECT_EQ(played.at("fetches").at(0).at("status"), 206);
  EXPECT_EQ(played.at("fetches").at(0).at("content_type"), "video/mp4");

  const auto hls = play(mkv, "chromecast-cc-1");
  ASSERT_EQ(hls.status, 200) << hls.body;
  const std::string url = hls.json().at("media_url");
  EXPECT_TRUE(
      url.starts_with(fmt::format("http://127.0.0.1:{}/api/settings/transcode/stream/", p->port)))
      << url;
  p->program->wait_for_line("[Cast] Transcoding for Chromecast direct-play compatibility: " +
                            mkv.string() + " (container is not MP4/MOV)");
  played = chromecast_log().back();
  EXPECT_EQ(played.at("content_type"), "application/x-mpegURL");
  // Two fetches are expected, the playlist and then what it leads to. The size check keeps an
  // empty or tiny second answer from passing as video.
  ASSERT_EQ(played.at("fetches").size(), 2u) << played;
  EXPECT_EQ(played.at("fetches").at(0).at("status"), 200);
  EXPECT_EQ(played.at("fetches").at(1).at("status"), 200);
  EXPECT_GT(played.at("fetches").at(1).at("bytes").get<int>(), 1000);

  EXPECT_EQ(p->client.post("/api/cast/stop", "").status, 200);
  EXPECT_EQ(p->client.get(url.substr(url.find("/api/"))).status, 404);  // the transcode ended
}

// A file on a drive unplugged after the program saw it mounted is offline, not missing, and
// no receiver is told to play it.
TEST_F(SidecarCast, AFileOnAnUnpluggedDriveIsOffline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  install_and_start();
  const fs::path point = p->media / "drive";
  fs::create_directories(point);
  ASSERT_EQ(mount("varnica-cast-test", point.c_str(), "tmpfs", 0, "size=4m"), 0)
      << std::strerror(errno);
  // A failed ASSERT returns from the test early, so the unmount hangs on a destructor. As a local
  // it runs before the fixture removes its folders. The flag is cleared once the test has detached
  // the drive itself.
  struct Unmount {
    fs::path point;
    bool mounted = true;
    ~Unmount() {
      if (mounted) umount2(point.c_str(), MNT_DETACH);
    }
  } drive{point};
  const fs::path clip = point / "clip.mkv";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=4", "-t", "1", "-c:v", "mpeg4",
          clip.string()});
  p->watch(point, json::object());
  // Played once while mounted: the add-on answers for the unknown receiver.
  EXPECT_EQ(play(clip, "dlna-nobody").json().at("detail"), "Device not found: dlna-nobody");

  // Detached at once, as a pulled drive is, even while the program still reads the clip.
  ASSERT_EQ(umount2(point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  drive.mounted = false;
  // The mount point is still there as an empty folder, so the clip looks just like a deleted file.
  // It must answer 503 all the same, not the 404 of a missing one.
  const auto offline = play(clip, "dlna-uuid:abc");
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.json().at("detail"), "Drive is offline");
  EXPECT_TRUE(receivers.state().at("actions").empty());
}

}  // namespace
}  // namespace varnica
