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

#include <unistd.h>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  auto run = platform::run_process("/usr/bin/ffmpeg", args);
  ASSERT_TRUE(run && run->succeeded());
}

// The receivers' process: one line of JSON with their ports, then it serves until killed.
struct Receivers {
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
  void set_transport(const std::string& s) {
    test::HttpClient(renderer_port).post("/_state", json{{"transport", s}}.dump());
  }
  platform::Process process;
  json ports;
  std::uint16_t renderer_port = 0;
};

class SidecarCast : public ::testing::Test {
 protected:
  SidecarCast() {
    const json chromecasts = json::array({{{"uuid", "cc-1"},
                                           {"friendly_name", "Kitchen"},
                                           {"model_name", "Chromecast"},
                                           {"host", "127.0.0.1"},
                                           {"port", 8009}}});
    p = std::make_unique<test::SidecarProgram>(
        [](const test::RecordedRequest&) { return test::FakeUpstream::response(404, ""); },
        test::EnvList{{"VARNICA_CAST_STANDIN_SSDP",
                       fmt::format("127.0.0.1:{}", receivers.ports.at("ssdp").get<int>())},
                      {"VARNICA_CAST_STANDIN_SSDP_WAIT", "2"},
                      {"VARNICA_CAST_STANDIN_CHROMECASTS", chromecasts.dump()},
                      {"VARNICA_CAST_STANDIN_LOG", (log_dir.path() / "chromecast.log").string()},
                      {"VARNICA_LOCAL_IP_PROBE", "127.0.0.1"}});
  }

  // The Chromecast stand-in's records, one JSON object a line.
  std::vector<json> chromecast_log() {
    std::ifstream in(log_dir.path() / "chromecast.log");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  test::HttpResponse play(const fs::path& file, const std::string& device, int image = 7) {
    return p->client.post(
        "/api/cast/play",
        json{{"image_id", image}, {"device_id", device}, {"file_path", file.string()}}.dump());
  }
  // Data events of the status stream until `done` holds for one.
  static json event_until(test::EventStream& stream, const std::function<bool(const json&)>& done) {
    for (int i = 0; i < 30; ++i) {
      const std::string block = stream.next_block(20s);
      if (!block.starts_with("data: ")) continue;
      json event = json::parse(block.substr(6));
      if (done(event)) return event;
    }
    ADD_FAILURE() << "no such status event";
    return json();
  }
  void install_and_start() {
    const auto installed = p->post_long("/api/settings/cast/install");
    ASSERT_EQ(installed.first, 200) << installed.second;
    ASSERT_EQ(p->client.post("/api/addons/cast/start", "").status, 200);
  }

  Receivers receivers;
  test::TempDir log_dir;
  std::unique_ptr<test::SidecarProgram> p;
};

TEST_F(SidecarCast, AChromecastPlaysCompatibleFilesDirectAndTranscodesTheRest) {
  install_and_start();
  const fs::path videos = p->media / "videos";
  fs::create_directories(videos);
  const fs::path mp4 = videos / "full hd.mp4";
  const fs::path mkv = videos / "full hd.mkv";
  ffmpeg({"-f",      "lavfi",     "-i",         "testsrc=size=1920x1080:rate=30000/1001",
          "-f",      "lavfi",     "-i",         "sine=frequency=440",
          "-t",      "2",         "-c:v",       "libx264",
          "-preset", "ultrafast", "-profile:v", "high",
          "-level",  "4.0",       "-pix_fmt",   "yuv420p",
          "-c:a",    "aac",       "-shortest",  mp4.string()});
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
  ASSERT_EQ(played.at("fetches").size(), 2u) << played;
  EXPECT_EQ(played.at("fetches").at(0).at("status"), 200);
  EXPECT_EQ(played.at("fetches").at(1).at("status"), 200);
  EXPECT_GT(played.at("fetches").at(1).at("bytes").get<int>(), 1000);

  EXPECT_EQ(p->client.post("/api/cast/stop", "").status, 200);
  EXPECT_EQ(p->client.get(url.substr(url.find("/api/"))).status, 404);  // the transcode ended
}

}  // namespace
}  // namespace varnica
