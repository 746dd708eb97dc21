// The cast operations against scripted add-ons on loopback ports (the cast add-on and the
// SVP add-on), with the real HTTP client, real FFmpeg transcodes and clips made by FFmpeg:
// what a play registers, sends and releases, the add-on's refusals, control and stop, the
// status ticks, and the SVP branch of a Chromecast cast.
#include "playback/cast/service.hpp"

#include "services/http_client.hpp"
#include "services/transcode/manager.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>

namespace varnica::playback::cast {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::FakeUpstream;
using test::RecordedRequest;

// The lookup hands out this one token for both add-ons, and the tests expect it in the
// x-varnica-sidecar-token header.
constexpr const char* kToken = "launch-token";

// A scripted add-on: answers by "METHOD path"; unknown ones 404.
class ScriptedAddon {
 public:
  ScriptedAddon()
      : server_([this](const RecordedRequest& r) {
          // The test may replace answers while the server is handling a request, so both sides
          // take the lock.
          std::lock_guard lock(mutex_);
          // The match is exact on method and full target, so an unscripted route shows up as a 404
          // instead of passing silently.
          const auto it = answers_.find(r.method + " " + r.target);
          return it == answers_.end() ? FakeUpstream::response(404, R"({"detail":"Not Found"})")
                                      : it->second;
        }) {}
  // An answer stays in force for its route until it is replaced, so one script can serve several
  // requests.
  void answer(const std::string& route, int status, const json& body) {
    std::lock_guard lock(mutex_);
    answers_[route] =
        FakeUpstream::response(status, body.dump(), "Content-Type: application/json\r\n");
  }
  // Takes a complete HTTP response, for bodies that are not JSON.
  void answer_raw(const std::string& route, std::string raw) {
    std::lock_guard lock(mutex_);
    answers_[route] = std::move(raw);
  }
  // Filters by target alone, whatever the method, and keeps the recorded order, so the tests read
  // `back()` as the latest request.
  std::vector<RecordedRequest> calls(const std::string& target) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  std::string base_url() const { return server_.base_url(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  // Declared last on purpose: the handler uses the lock and the map, so both must exist before the
  // server starts and outlive it when the members are destroyed in reverse order.
  FakeUpstream server_;
};

class CastServiceTest : public ::testing::Test {
 protected:
  // The two clips take different paths on a Chromecast: the MP4 can be played directly and the
  // WebM cannot. The space and ampersand in the WebM's name show up in titles and paths but must
  // not reach the media address.
  CastServiceTest() {
    fs::create_directories(media);
    fs::copy_file(test::media_clip(test::Clip::Vp9NoAudio), media / "Tom & Jerry.webm");
    fs::copy_file(test::media_clip(test::Clip::H264At24), media / "clip.mp4");
    cast_addon.answer("GET /devices", 200,
                      {{"devices",
                        {{{"id", "dlna-uuid:abc"}, {"ip", "10.0.0.9"}},
                         {{"id", "chromecast-1"}, {"ip", "10.0.0.8"}}}}});
    // This answer describes the DLNA receiver whatever device was asked for, so a test casting to
    // chromecast-1 also gets "dlna" back here.
    cast_addon.answer("POST /play", 200,
                      {{"success", true},
                       {"device_name", "TV"},
                       {"device_type", "dlna"},
                       {"device_host", "10.0.0.9"}});
    cast_addon.answer("POST /stop", 200, {{"success", true}, {"status", "idle"}});
    svp_addon.answer("POST /svp/stop", 200, {{"success", true}});
    transcode_options.temp_root = temp.path() / "hls";
    transcode_options.caps = services::transcode::EncoderCaps{};
    fs::create_directories(transcode_options.temp_root);
    // Built in the body rather than as a member initialiser, because its options are filled in
    // just above.
    transcodes = std::make_unique<services::transcode::TranscodeManager>(transcode_options);
  }

  // Each call builds a fresh context, but the lambdas read the fixture's fields when they are
  // called, so a test can stop an add-on or move its address between two operations.
  CastContext context() {
    services::task_queue::AddonLookup lookup;
    lookup.status = [this](std::string_view id) {
      const bool running = id == kCastAddon ? cast_running : id == kSvpAddon && svp_running;
      return services::task_queue::AddonStatus{running ? services::task_queue::AddonState::Running
                                                       : services::task_queue::AddonState::Stopped,
                                               ""};
    };
    lookup.base_url = [this](std::string_view id) -> std::optional<std::string> {
      // An empty cast_base means the scripted add-on; tests set it to a refused port to make the
      // add-on unreachable.
      if (id == kCastAddon) return cast_base.empty() ? cast_addon.base_url() : cast_base;
      // The trailing slash is deliberate: requests must still arrive as /svp/play, not //svp/play.
      return svp_addon.base_url() + "/";
    };
    lookup.token = [](std::string_view) { return std::optional<std::string>(kToken); };
    return {lookup, http, *transcodes, temp.path()};
  }
  // The path goes in twice, as requested and in canonical form. The answer shows the first, while
  // the registry entry holds the second.
  PlayRequest request(const std::string& device, const fs::path& file, std::int64_t image = 7) {
    return {image, device, file.string(), fs::canonical(file).string()};
  }
  AppResult<PlayOutcome> play(const std::string& device, const fs::path& file) {
    return service.play(context(), request(device, file), "10.0.0.2", 8790);
  }
  // The temporary stream is flushed and closed at the end of the statement, so the next play reads
  // the complete file. The file lies in the directory that context() passes last.
  void write_svp_settings(const json& svp) {
    std::ofstream(temp.path() / "settings.json") << json{{"svp", svp}}.dump();
  }
  // When the address has no 36-character id, the expectation fails and an empty id is returned,
  // which the registry never finds.
  static std::string media_id_of(const std::string& url) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(url, m, std::regex("/api/cast-media/([0-9a-f-]{36})/file/")));
    return m.size() > 1 ? m[1].str() : "";
  }

  // The order of the members matters: the service is destroyed first, then the transcode manager,
  // and the directory holding the clips and HLS output goes last.
  test::TempDir temp;
  const fs::path media = temp.path() / "media";
  ScriptedAddon cast_addon;
  ScriptedAddon svp_addon;
  std::string cast_base;
  bool cast_running = true;
  bool svp_running = false;
  services::HttpClient http;
  services::transcode::TranscodeOptions transcode_options;
  std::unique_ptr<services::transcode::TranscodeManager> transcodes;
  CastService service;
};

TEST_F(CastServiceTest, ARendererGetsTheFileRegisteredForItsAddressUntilTheCastEnds) {
  const auto first = play("dlna-uuid:abc", media / "Tom & Jerry.webm");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->status, 200);
  const std::string url = first->body.at("media_url");
  // The address carries a fresh id and the fixed name "media" with the file's own extension, so
  // nothing of the real file name is exposed.
  EXPECT_TRUE(std::regex_match(url, std::regex("http://10\\.0\\.0\\.2:8790/api/cast-media/"
                                               "[0-9a-f-]{36}/file/media\\.webm")))
      << url;
  // Comparing the whole body also catches extra fields. A file sent directly reports a duration of
  // 0.0.
  EXPECT_EQ(first->body, json({{"success", true},
                               {"status", "casting"},
                               {"media_url", url},
                               {"file_path", (media / "Tom & Jerry.webm").string()},
                               {"duration", 0.0}}));
  const auto entry = service.media().lookup(media_id_of(url));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, fs::canonical(media / "Tom & Jerry.webm").string());
  EXPECT_EQ(entry->receiver_ip, "10.0.0.9");
  // The title drops the extension and the content type follows the container. The object is
  // compared whole, so a new field sent to the add-on must be added here.
  const auto sent = json::parse(cast_addon.calls("/play").at(0).body);
  EXPECT_EQ(sent, json({{"device_id", "dlna-uuid:abc"},
                        {"media_url", url},
                        {"content_type", "video/webm"},
                        {"title", "Varnica #7 - Tom & Jerry"},
                        {"image_id", 7}}));
  EXPECT_EQ(cast_addon.calls("/play").at(0).header("x-varnica-sidecar-token"), kToken);
  const CastState state = service.snapshot();
  EXPECT_EQ(state.status, "casting");
  // "TV" appears only in the answer to /play, not in the device list, so the name must come from
  // that answer.
  EXPECT_EQ(state.active_device->name, "TV");
  EXPECT_EQ(state.active_device->host, "10.0.0.9");

  // The next play releases the first; stop releases the second.
  const auto second = play("dlna-uuid:abc", media / "clip.mp4");
  ASSERT_TRUE(second);
  // Only the newest cast keeps a registry entry, so the count stays at 1 after two plays.
  EXPECT_FALSE(service.media().lookup(media_id_of(url)));
  EXPECT_EQ(service.media().size(), 1u);
  service.stop(context());
  EXPECT_EQ(service.media().size(), 0u);
  // One call in total: replacing a cast releases its media id without sending /stop to the add-on.
  EXPECT_EQ(cast_addon.calls("/stop").size(), 1u);
  EXPECT_EQ(service.snapshot().status, "idle");
  EXPECT_FALSE(service.snapshot().active_device);
}

// An earlier cast is started first, so that the refused plays have some state they could damage.
TEST_F(CastServiceTest, APlayThatDoesNotStartLeavesNothingBehind) {
  ASSERT_TRUE(play("dlna-uuid:abc", media / "clip.mp4"));
  const auto before = service.snapshot();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string device;
    int status;
    json detail;
    std::size_t registered;  // the earlier cast's id stays only when nothing was prepared
  };
  // The rows depend on their order. The unknown device is rejected before anything is prepared, so
  // the earlier id survives (1). The 422 comes after preparation, which has already released the
  // earlier id, and the new one is released too (0). The last row starts from that empty registry.
  const Case cases[] = {
      {"device not listed", [] {}, "dlna-other", 404, "Device not found: dlna-other", 1},
      {"refused by the add-on",
       [&] {
         cast_addon.answer("POST /play", 422, {{"detail", "content_type is bad"}});
       },
       "dlna-uuid:abc", 422, "content_type is bad", 0},
      {"add-on fails without JSON",
       [&] {
         cast_addon.answer_raw("POST /play", FakeUpstream::response(500, "Internal Server Error"));
       },
       "chromecast-1", 500, nullptr, 0},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto answer = play(c.device, media / "Tom & Jerry.webm");
    // A refusal can arrive as an outcome carrying the add-on's status and body or as an error of
    // the service, so both forms are read.
    const int status = answer ? answer->status : answer.error().status();
    EXPECT_EQ(status, c.status) << c.name;
    // A null detail leaves the message unchecked, since an answer without JSON gives no detail to
    // compare.
    if (!c.detail.is_null()) {
      if (answer) {
        EXPECT_EQ(answer->body, json({{"detail", c.detail}})) << c.name;
      } else {
        EXPECT_EQ(answer.error().message(), c.detail) << c.name;
      }
    }
    EXPECT_EQ(service.media().size(), c.registered) << c.name;
    // The visible state still describes the earlier cast, even in the rows where its media id is
    // gone from the registry.
    EXPECT_EQ(service.snapshot().current_media->media_url, before.current_media->media_url);
  }
  // The Chromecast's transcode that the refused play started is stopped again.
  const auto started = cast_addon.calls("/play").back();
  // The last /play request belongs to the final row, the only one casting to the Chromecast, so
  // its media address names the transcode.
  const std::string hls = json::parse(started.body).at("media_url");
  EXPECT_TRUE(hls.starts_with("http://10.0.0.2:8790/api/settings/transcode/stream/")) << hls;
  // "/stream/" is 8 characters long, and the id after it takes the next 36.
  const std::string stream_id = hls.substr(hls.find("/stream/") + 8, 36);
  EXPECT_FALSE(transcodes->output_folder(stream_id));
}

TEST_F(CastServiceTest, AChromecastTranscodesWhatItCannotPlayAndStopEndsTheTranscode) {
  test::LogCapture log;
  // The MP4 meets the direct-play rules, so it goes out as a registered file without a transcode.
  const auto direct = play("chromecast-1", media / "clip.mp4");
  ASSERT_TRUE(direct);
  EXPECT_TRUE(std::string(direct->body.at("media_url")).ends_with("/file/media.mp4"));
  EXPECT_EQ(json::parse(cast_addon.calls("/play").back().body).at("content_type"), "video/mp4");

  const auto answer = play("chromecast-1", media / "Tom & Jerry.webm");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(log.contains("[Cast] Transcoding for Chromecast direct-play compatibility: " +
                           (media / "Tom & Jerry.webm").string() + " (container is not MP4/MOV)"));
  // This copy is taken before the stop, because the stream id is still needed afterwards to check
  // that the output folder is gone.
  const auto media_now = service.snapshot().current_media;
  ASSERT_TRUE(media_now && media_now->transcode_stream_id);
  EXPECT_EQ(json::parse(cast_addon.calls("/play").back().body).at("content_type"),
            "application/x-mpegURL");
  EXPECT_TRUE(transcodes->output_folder(*media_now->transcode_stream_id));
  // Unlike a file sent directly, a transcoded cast reports the clip's length. The bound is loose,
  // so the exact length does not matter.
  EXPECT_GT(answer->body.at("duration").get<double>(), 3.5);
  service.stop(context());
  EXPECT_FALSE(transcodes->output_folder(*media_now->transcode_stream_id));
}

TEST_F(CastServiceTest, ControlPassesTheAnswerAndMirrorsTheAction) {
  // The answer differs from the requests on purpose, at 95 against 95.5 and with a fixed "paused",
  // so the checks below can tell which side the state was taken from.
  const json live = {{"state", "paused"},
                     {"current_time", 95},
                     {"duration", 120},
                     {"volume", 0.3},
                     {"title", "t"}};
  cast_addon.answer("POST /control", 200, live);
  // The action is checked before any request, so the add-on must see nothing, even though "stop"
  // exists as an operation of its own.
  const auto refused = service.control(context(), "stop", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 400);
  EXPECT_EQ(refused.error().message(),
            "Invalid action 'stop'. Must be one of: play, resume, pause, seek, volume");
  EXPECT_TRUE(cast_addon.calls("/control").empty());

  ASSERT_TRUE(play("dlna-uuid:abc", media / "clip.mp4"));
  EXPECT_EQ(*service.control(context(), "seek", 95.5), live);
  // The position is the 95.5 that was asked for, not the 95 in the add-on's answer.
  EXPECT_EQ(service.snapshot().current_media->position, 95.5);
  EXPECT_EQ(json::parse(cast_addon.calls("/control").back().body),
            json({{"action", "seek"}, {"value", 95.5}}));
  // A seek value given as text still gets an answer, but only a number moves the mirrored
  // position, so it stays at 95.5.
  ASSERT_TRUE(service.control(context(), "seek", "95"));
  EXPECT_EQ(service.snapshot().current_media->position, 95.5);
  ASSERT_TRUE(service.control(context(), "pause", nullptr));
  EXPECT_EQ(service.snapshot().status, "paused");
  // The add-on still answers "paused" here; the state becomes "casting" because it follows the
  // accepted action.
  ASSERT_TRUE(service.control(context(), "resume", nullptr));
  EXPECT_EQ(service.snapshot().status, "casting");

  // An add-on that answers with an error status has still been reached, so its body is passed on
  // as the result and not turned into a service error.
  cast_addon.answer("POST /control", 409, {{"detail", "No active cast session"}});
  EXPECT_EQ(*service.control(context(), "volume", 0.5),
            json({{"detail", "No active cast session"}}));
  // Nothing listens on this port, so the request itself fails. That gives a 503, and the pause
  // must not be mirrored.
  cast_base = "http://127.0.0.1:" + std::to_string(test::refused_port());
  const auto unreachable = service.control(context(), "pause", nullptr);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().status(), 503);
  EXPECT_TRUE(unreachable.error().message().starts_with("Failed to reach cast addon: "));
  EXPECT_EQ(service.snapshot().status, "casting");
}

TEST_F(CastServiceTest, StatusTicksApplyTheLiveAnswerAfterReportingIt) {
  // Without a cast the tick does not ask the add-on, and the event has neither a live answer nor
  // an error.
  json idle_event = service.status_tick(context());
  EXPECT_EQ(idle_event, json({{"active_device", nullptr},
                              {"addon_running", true},
                              {"current_media", nullptr},
                              {"status", "idle"}}));
  EXPECT_TRUE(cast_addon.calls("/status").empty());

  ASSERT_TRUE(play("dlna-uuid:abc", media / "clip.mp4"));
  // Kept now, because the state no longer holds the address once the cast has ended.
  const std::string url = service.snapshot().current_media->media_url;
  cast_addon.answer("GET /status", 200, {{"status", "paused"}, {"position", 12.5}});
  // The event is built from the state before the live answer is applied: it says "casting" at 0.0
  // next to a live "paused", and only the next tick reports "paused" at 12.5.
  const json paused = service.status_tick(context());
  EXPECT_EQ(paused.at("status"), "casting");
  EXPECT_EQ(paused.at("live").at("status"), "paused");
  EXPECT_EQ(paused.at("current_media").at("position"), 0.0);
  EXPECT_EQ(paused.at("active_device"), json({{"device_type", "dlna"},
                                              {"host", "10.0.0.9"},
                                              {"id", "dlna-uuid:abc"},
                                              {"name", "TV"}}));
  const json next = service.status_tick(context());
  EXPECT_EQ(next.at("status"), "paused");
  EXPECT_EQ(next.at("current_media").at("position"), 12.5);

  // An unreachable add-on keeps the cast.
  cast_base = "http://127.0.0.1:" + std::to_string(test::refused_port());
  // A failed query puts live_status_error in place of live. It says nothing about the receiver, so
  // the cast must survive it.
  const json failed = service.status_tick(context());
  EXPECT_EQ(failed.at("live_status_error"), "Failed to query live status from addon");
  EXPECT_FALSE(failed.contains("live"));
  EXPECT_TRUE(service.snapshot().current_media);

  // A receiver gone idle ends the cast and its media id.
  cast_base.clear();
  cast_addon.answer("GET /status", 200, {{"status", "idle"}, {"active", false}});
  service.status_tick(context());
  EXPECT_EQ(service.snapshot().status, "idle");
  EXPECT_FALSE(service.snapshot().current_media);
  EXPECT_FALSE(service.media().lookup(media_id_of(url)));
  // The flag in the event follows the add-on lookup, so it turns false although the scripted
  // server still answers.
  cast_running = false;
  EXPECT_EQ(service.status_tick(context()).at("addon_running"), false);
}

TEST_F(CastServiceTest, AChromecastPrefersAnSvpStreamAndFallsBack) {
  test::LogCapture log;
  svp_running = true;
  // The MP4 could be played directly, so getting the SVP address proves that SVP is tried before
  // the direct-play check.
  svp_addon.answer(
      "POST /svp/play", 200,
      {{"success", true}, {"stream_url", "/svp/stream/s1/stream.m3u8"}, {"duration", 61}});
  // The rate is given as text to show that "30" counts as 30 when the resolution is chosen, while
  // the request below carries it unchanged.
  write_svp_settings({{"enabled", true}, {"target_fps", "30"}});
  const auto svp = play("chromecast-1", media / "clip.mp4");
  ASSERT_TRUE(svp);
  // The add-on's relative path becomes an address on this server, since the receiver fetches the
  // stream from there.
  EXPECT_EQ(svp->body.at("media_url"),
            "http://10.0.0.2:8790/api/settings/svp/stream/s1/stream.m3u8");
  EXPECT_EQ(svp->body.at("duration"), 61.0);
  EXPECT_EQ(service.snapshot().current_media->svp_stream_id, "s1");
  const json asked = json::parse(svp_addon.calls("/svp/play").back().body);
  EXPECT_EQ(asked.at("target_resolution"), "1080p");
  EXPECT_EQ(asked.at("target_bitrate"), "8M");
  EXPECT_EQ(asked.at("preset"), "balanced");  // the section's defaults are copied too
  EXPECT_EQ(asked.at("target_fps"), "30");
  EXPECT_EQ(svp_addon.calls("/svp/play").back().header("x-varnica-sidecar-token"), kToken);
  EXPECT_TRUE(log.contains("[Cast] Using SVP HLS stream for Chromecast cast: s1"));
  // Stopping the cast must also end the SVP stream, using the id kept in the state.
  service.stop(context());
  EXPECT_EQ(svp_addon.calls("/svp/stop").size(), 1u);

  struct Case {
    int status;
    json answer;
    const char* logged;
  };
  // Three ways to lose SVP: an error with a text detail, which is logged; an error whose detail is
  // not text, which becomes "Unknown SVP error"; and a success whose address lacks the
  // /svp/stream/ prefix and so cannot be rewritten.
  const Case fallbacks[] = {
      {503,
       {{"detail", "vspipe not available"}},
       "[Cast] SVP stream unavailable for Chromecast cast: vspipe not available"},
      {500,
       {{"detail", json::array({1})}},
       "[Cast] SVP stream unavailable for Chromecast cast: Unknown SVP error"},
      {200,
       {{"success", true}, {"stream_url", "/elsewhere/x.m3u8"}},
       "[Cast] Could not rewrite SVP stream URL for Chromecast cast: /elsewhere/x.m3u8"},
  };
  // One above 30, so the request must drop from 1080p to 720p.
  write_svp_settings({{"enabled", true}, {"target_fps", 31}});
  for (const auto& c : fallbacks) {
    svp_addon.answer("POST /svp/play", c.status, c.answer);
    const auto direct = play("chromecast-1", media / "clip.mp4");
    ASSERT_TRUE(direct);
    // None of these failures reaches the caller: the play goes on with the direct file.
    EXPECT_TRUE(std::string(direct->body.at("media_url")).ends_with("/file/media.mp4")) << c.logged;
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
  }
  EXPECT_EQ(json::parse(svp_addon.calls("/svp/play").back().body).at("target_resolution"), "720p");
  // One stop comes from the cast ended above and one from the third fallback. The two failed
  // requests started no stream, so they add none.
  EXPECT_EQ(svp_addon.calls("/svp/stop").size(), 2u);  // the unrewritable stream was stopped

  // SVP off (or enabled as a text) and DLNA receivers never ask the SVP add-on.
  const auto asked_before = svp_addon.calls("/svp/play").size();
  // Only a JSON true enables SVP; the text "true" leaves it off.
  write_svp_settings({{"enabled", "true"}});
  ASSERT_TRUE(play("chromecast-1", media / "clip.mp4"));
  // SVP is properly enabled here, so the unchanged count shows that the DLNA receiver alone keeps
  // the add-on from being asked.
  write_svp_settings({{"enabled", true}});
  ASSERT_TRUE(play("dlna-uuid:abc", media / "Tom & Jerry.webm"));
  EXPECT_EQ(svp_addon.calls("/svp/play").size(), asked_before);
}

}  // namespace
}  // namespace varnica::playback::cast
