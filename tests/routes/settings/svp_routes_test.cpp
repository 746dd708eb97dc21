// The SVP settings, the play/stop/stream relays and the session proxy through the real
// server, with a scripted stand-in of the SVP sidecar on a loopback port registered as the
// running "svp" add-on: what reaches the sidecar (path, query, body, token, content type) and
// what comes back.
#include "app/state.hpp"
#include "playback/svp_snapshot.hpp"
#include "routes/settings/svp.hpp"
#include "support/addon_fixture.hpp"
#include "support/app_test_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_fixture.hpp"
#include "support/running_addon.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::routes::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeUpstream;
using test::RecordedRequest;

// The GET and the POST of the settings share this path. The play, stop, stream and session routes
// lie below it and are written out in the tests that call them.
constexpr const char* kSvpSettingsRoute = "/api/settings/svp";

// Runs one server through three stages: the untouched defaults, a row of accepted writes, then a
// row of refused ones. The order matters, because the last check compares the store after the
// refusals with what the accepted writes left there.
TEST(SvpSettings, GetAddsStatusAndPresetsInTheirOrderAndPostChecksWhatItStores) {
  test::AppTestServer server;
  auto client = server.client();
  const auto got = client.get(kSvpSettingsRoute);
  ASSERT_EQ(got.status, 200);
  const json view = got.json();
  EXPECT_EQ(view.at("target_fps"), 60);
  EXPECT_EQ(view.at("preset"), "balanced");
  EXPECT_EQ(view.at("shader"), 23);
  EXPECT_TRUE(view.at("custom_smooth").is_null());
  EXPECT_EQ(view.at("status").at("installed"), false);
  EXPECT_EQ(view.at("status").at("running"), false);
  EXPECT_EQ(view.at("status").at("ready"), false);
  // The presets keep the catalogue's order, which a sorted object would lose.
  const auto at = [&](const char* key) { return got.body.find(std::string("\"") + key + "\":{"); };
  // The positions come from the raw body text, since parsing into json already sorts the keys. The
  // ":{" in the search string makes it match a key that opens an object, so the "balanced" that
  // appears as the value of "preset" is not taken for the catalogue entry.
  EXPECT_LT(at("fast"), at("balanced"));
  EXPECT_LT(at("balanced"), at("quality"));
  EXPECT_LT(at("quality"), at("max"));
  EXPECT_LT(at("max"), at("animation"));
  EXPECT_LT(at("animation"), at("film"));
  EXPECT_EQ(view.at("presets").at("max"),
            json({{"name", "Maximum"}, {"description", "Best quality, maximum GPU usage"}}));
  EXPECT_EQ(view.at("presets").size(), 6u);

  // One accepted write: the body to post, the key to read back and the value expected there, which
  // need not be the value posted.
  struct Stored {
    const char* body;
    const char* key;
    json value;
  };
  // A target_fps outside the range is clamped, not refused: 10 becomes 15 and 200 becomes 144,
  // while the fraction in 59.94 survives. A shader sent as the string "23" is stored as a string,
  // and an empty custom_super stays "" and does not turn into null. The rows share one server, and
  // the string shader must stay the last shader row for the check that ends this test.
  const Stored stored[] = {
      {R"({"target_fps":10})", "target_fps", 15},
      {R"({"target_fps":200})", "target_fps", 144},
      {R"({"target_fps":59.94})", "target_fps", 59.94},
      {R"({"shader":13})", "shader", 13},
      {R"({"shader":"23"})", "shader", "23"},
      {R"({"custom_smooth":"{rate:{num:5,den:2},algo:13}"})", "custom_smooth",
       "{rate:{num:5,den:2},algo:13}"},
      {R"({"custom_super":""})", "custom_super", ""},
  };
  for (const auto& s : stored) {
    SCOPED_TRACE(s.body);
    const auto r = client.post(kSvpSettingsRoute, s.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // The POST's own answer has to show the stored value, and so does a separate GET after it, so
    // a route that only echoed its input would fail here.
    EXPECT_EQ(r.json().at(s.key), s.value);
    EXPECT_EQ(client.get(kSvpSettingsRoute).json().at(s.key), s.value);
  }
  // The body is a std::string and not a pointer because one row builds its text at run time with
  // dump(); a pointer into that temporary would dangle once the array is built.
  struct Refused {
    std::string body;
    const char* detail;
  };
  // The custom_ rows cover different ways to be refused with the same message: a quote and a
  // semicolon, a newline (the \n is a JSON escape, decoded before the check), a number in place of
  // a string, and 2049 harmless letters, which fail on length alone. Shader 12 lies between two
  // allowed values, so the check must be a list and not a range.
  const Refused refused[] = {
      {R"({"shader":12})", "Invalid shader 12. Must be one of: 1, 2, 11, 13, 21, 23"},
      {R"({"custom_smooth":"x'); import os; os.system('touch /tmp/p') #"})",
       "Invalid custom_smooth: only SVPflow parameter characters are allowed"},
      {R"({"custom_analyse":"a\nb"})",
       "Invalid custom_analyse: only SVPflow parameter characters are allowed"},
      {R"({"custom_super":7})",
       "Invalid custom_super: only SVPflow parameter characters are allowed"},
      {json({{"custom_super", std::string(2049, 'a')}}).dump(),
       "Invalid custom_super: only SVPflow parameter characters are allowed"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    const auto answer = client.post(kSvpSettingsRoute, r.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json().at("detail"), r.detail);
  }
  // Shader 12 was refused above, so the value from the last accepted shader row must still be
  // there, with its string type.
  EXPECT_EQ(client.get(kSvpSettingsRoute).json().at("shader"), "23");
}

// Without a running sidecar the status carries what the sidecar's own checks find here: the
// stand-in VapourSynth (with one source filter autoloaded), vspipe and the plugins.
TEST(SvpSettings, StatusCarriesTheComponentsTheChecksFind) {
  const fs::path standins = test::standins_dir();
  // One folder serves as both the SVPflow folder and the VapourSynth autoload folder, so the two
  // SVPflow libraries and the source filter can sit side by side.
  test::TempDir plugins;
  // Empty files are enough: the flags below turn true although none of these could be loaded as a
  // library.
  test::write_file(plugins.path() / "libsvpflow1.so", "");
  test::write_file(plugins.path() / "libsvpflow2.so", "");
  test::write_file(plugins.path() / "libffms2.so", "");
  // The overrides are declared before the server, so they are in place when it starts and last
  // until it has been destroyed, members of a scope being destroyed in reverse order.
  test::ScopedEnv python_path("PYTHONPATH", standins.string());
  test::ScopedEnv vspipe("VARNICA_VSPIPE", (standins / "vspipe").string());
  test::ScopedEnv svpflow("VARNICA_SVP_PLUGIN_PATH", plugins.path().string());
  test::ScopedEnv autoload("VARNICA_VS_PLUGIN_PATH", plugins.path().string());
  test::AppTestServer server;
  auto client = server.client();
  json status = client.get(kSvpSettingsRoute).json().at("status");
  for (const char* present : {"vapoursynth_available", "vspipe_available", "svp_plugins_available",
                              "source_filter_available", "ffms2_available"}) {
    EXPECT_EQ(status.at(present), true) << present;
  }
  EXPECT_EQ(status.at("bestsource_available"), false);
  EXPECT_EQ(status.at("lsmas_available"), false);
  // These two are checked for their type and not their value, because NVIDIA support depends on
  // the machine that runs the test.
  EXPECT_TRUE(status.at("nvof_ready").is_boolean());
  EXPECT_TRUE(status.at("nvenc_available").is_boolean());
  EXPECT_EQ(status.at("missing"), json::array());
  // Ready says the components are there, though nothing runs the sidecar.
  EXPECT_EQ(status.at("ready"), true);
  EXPECT_EQ(status.at("running"), false);
  // The inner "status" belongs to the sidecar's health reply and must not appear in the settings
  // view.
  EXPECT_FALSE(status.contains("status"));

  // Taking away one of the two SVPflow libraries is enough to lose the plugins and with them
  // readiness, and "missing" then names the pair once, as SVPflow. The server keeps running
  // between the two GETs, so the second one must look at the folder again and not reuse the first
  // result.
  fs::remove(plugins.path() / "libsvpflow2.so");
  status = client.get(kSvpSettingsRoute).json().at("status");
  EXPECT_EQ(status.at("svp_plugins_available"), false);
  EXPECT_EQ(status.at("ready"), false);
  EXPECT_EQ(status.at("missing"), json::array({"SVPflow"}));
}

// A server whose "svp" add-on reads running with `sidecar` as its sidecar, and one watched
// folder holding a file.
class SvpRelays : public ::testing::Test {
 protected:
  // The handler captures this and calls answer(), which needs mutex_ and replies_. Both are
  // declared before sidecar_, so they exist before a request can arrive. The server comes last
  // because its options need the sidecar's port.
  SvpRelays()
      : sidecar_([this](const RecordedRequest& r) { return answer(r); }), server_(options()) {}

  test::AppTestServer::Options options() {
    test::AppTestServer::Options o;
    o.configure = [this](app::AppState& state) {
      state.addons = test::manager_with_running_addon(state.data_dir(), "svp", sidecar_.port());
    };
    return o;
  }

  // The "sub" folder is there so that clip() can name the file by a detour through it. A fatal
  // assertion in SetUp keeps the test body from running, so no test goes on without its watched
  // folder.
  void SetUp() override {
    fs::create_directories(watched_.path() / "sub");
    test::write_file(watched_.path() / "clip.mp4", "not really a video");
    auto conn = server_.state().libraries.primary()->pool->get();
    ASSERT_TRUE(conn);
    // The folder goes straight into the database in its canonical form, the same form in which
    // canonical_clip() gives the file, so a temporary folder reached through a symlink still
    // matches.
    ASSERT_TRUE(conn->get().execute("INSERT INTO watch_directories (path) VALUES (?1)",
                                    fs::canonical(watched_.path()).string()));
  }

  // The stand-in sidecar's answers, by path.
  std::string answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    // The first entry whose prefix starts the target wins; rfind with position 0 compares only at
    // the beginning. The target includes the query, so "/svp/sessions/abc" also answers
    // "/svp/sessions/abc/events?after=3&limit=10".
    for (const auto& [prefix, reply] : replies_) {
      if (r.target.rfind(prefix, 0) == 0) return reply;
    }
    // A path without a scripted reply gets a 404 and is still recorded, so seen() counts it like
    // the others.
    return FakeUpstream::response(404, R"({"detail":"Not Found"})");
  }
  // Puts the reply at the front, so a later call for the same prefix replaces the earlier one in
  // effect. Where prefixes overlap, script the broad one first and the narrow one after it, or the
  // broad one hides the narrow one.
  void reply(const std::string& prefix, std::string response) {
    std::lock_guard lock(mutex_);
    replies_.insert(replies_.begin(), {prefix, std::move(response)});
  }
  // Names the clip as "sub/../clip.mp4" on purpose: comparing what the sidecar receives with
  // canonical_clip() then proves that the program resolved the path and did not pass on the
  // caller's spelling.
  std::string clip() const { return (watched_.path() / "sub" / ".." / "clip.mp4").string(); }
  std::string canonical_clip() const {
    return fs::canonical(watched_.path() / "clip.mp4").string();
  }
  test::HttpClient client() const { return server_.client(); }
  // Returns a copy in order of arrival, so a vector taken earlier does not grow; a test has to
  // call this again to see later requests.
  std::vector<RecordedRequest> seen() const { return sidecar_.requests(); }

  // The declaration order is part of the design: the lock and the replies come before the sidecar
  // that uses them, and the sidecar before the server that needs its port. Destruction runs the
  // other way, so the server is gone before the sidecar it talks to.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> replies_;
  FakeUpstream sidecar_;
  test::TempDir watched_;
  test::AppTestServer server_;
};

TEST_F(SvpRelays, PlayChecksThePathFillsTheStoredSettingsAndRewritesTheStreamUrl) {
  reply("/svp/play",
        FakeUpstream::response(
            200,
            R"({"success":true,"stream_id":"ab12","stream_url":"/svp/stream/ab12/stream.m3u8"})"));
  auto c = client();
  // These stored values are what the play request below leaves out. It sends its own preset, so
  // the relayed body must mix three sources: 48 fps, the smooth string and the bitrate from the
  // store, "film" from the caller, and shader 23 from the defaults.
  ASSERT_EQ(c.post(kSvpSettingsRoute,
                   R"({"target_fps":48,"custom_smooth":"{algo:13}","target_bitrate":"8M"})")
                .status,
            200);
  const auto played = c.post("/api/settings/svp/play", json({{"file_path", clip()},
                                                             {"client_transition_id", 4},
                                                             {"preset", "film"},
                                                             {"start_position", 12.5}})
                                                           .dump());
  ASSERT_EQ(played.status, 200) << played.body;
  // The sidecar's "/svp/stream/ab12/..." is an address on its own port, so the answer must carry
  // the program's stream route in front of the same id and file name.
  EXPECT_EQ(played.json().at("stream_url"), "/api/settings/svp/stream/ab12/stream.m3u8");
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/svp/play");
  EXPECT_EQ(requests[0].header("x-varnica-sidecar-token"), test::kSidecarToken);
  const json relayed = json::parse(requests[0].body);
  EXPECT_EQ(relayed.at("file_path"), canonical_clip());
  // The caller's id orders the requests of one client and stays in the program; the sidecar gets a
  // transition_id that the program issues itself.
  EXPECT_FALSE(relayed.contains("client_transition_id"));
  EXPECT_TRUE(relayed.at("transition_id").is_number_unsigned());
  EXPECT_EQ(relayed.at("target_fps"), 48);
  EXPECT_EQ(relayed.at("preset"), "film");
  EXPECT_EQ(relayed.at("custom_smooth"), "{algo:13}");
  EXPECT_EQ(relayed.at("target_bitrate"), "8M");
  EXPECT_EQ(relayed.at("shader"), 23);
  EXPECT_EQ(relayed.at("start_position"), 12.5);

  // An older client id is refused at once; so is every bad request, and none reaches the
  // sidecar.
  struct Refused {
    json body;
    int status;
    const char* detail;
  };
  // The rows run after id 4 was accepted, so 3 is older and gets a 503. An explicit null is
  // refused like 0 and 1.5 and does not count as an absent id. The path rows separate two cases: a
  // file outside the watched folder gives 403, a missing one inside it gives 400. The array row
  // needs json::array, since the other braces are read as objects.
  const Refused refused[] = {
      {{{"file_path", clip()}, {"client_transition_id", 3}}, 503, "SVP start was superseded"},
      {{{"file_path", clip()}, {"client_transition_id", 0}},
       400,
       "client_transition_id must be a positive integer"},
      {{{"file_path", clip()}, {"client_transition_id", 1.5}},
       400,
       "client_transition_id must be a positive integer"},
      {{{"file_path", clip()}, {"client_transition_id", nullptr}},
       400,
       "client_transition_id must be a positive integer"},
      {json::array({1}), 400, "SVP play request must be an object"},
      {{{"file_path", 42}}, 400, "file_path is required"},
      {{{"file_path", "/etc/hostname"}}, 403, "Path is not within a watched directory"},
      {{{"file_path", (watched_.path() / "gone.mp4").string()}}, 400, "Invalid file path"},
      {{{"file_path", clip()}, {"custom_super", "a\"b"}},
       400,
       "Invalid custom_super: only SVPflow parameter characters are allowed"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body.dump());
    const auto answer = c.post("/api/settings/svp/play", r.body.dump());
    EXPECT_EQ(answer.status, r.status);
    EXPECT_EQ(answer.json().at("detail"), r.detail);
  }
  // The count is still that of the first play, so the refused bodies were all stopped before the
  // relay.
  EXPECT_EQ(seen().size(), 1u);
  // An equal id is accepted; the caller's target_fps goes unclamped.
  const auto again = c.post(
      "/api/settings/svp/play",
      json({{"file_path", clip()}, {"client_transition_id", 4}, {"target_fps", 200}}).dump());
  ASSERT_EQ(again.status, 200) << again.body;
  requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  // The 200 arrives as sent, though the settings route would have stored it as 144.
  EXPECT_EQ(json::parse(requests[1].body).at("target_fps"), 200);
  // The client repeated its id 4, yet the program's own number must rise, so that the sidecar can
  // tell the second start from the first.
  EXPECT_GT(json::parse(requests[1].body).at("transition_id").get<std::uint64_t>(),
            relayed.at("transition_id").get<std::uint64_t>());
}

// With the sidecar running its health gives the components; one that does not answer leaves
// them to the checks here.
TEST_F(SvpRelays, SettingsStatusComesFromTheSidecarsHealth) {
  reply("/health", FakeUpstream::response(
                       200, R"({"status":"ok","ready":true,"vapoursynth_available":true,)"
                            R"("vspipe_available":true,"svp_plugins_available":true,)"
                            R"("nvenc_available":false,"nvof_ready":true,)"
                            R"("source_filter_available":true,"bestsource_available":false,)"
                            R"("ffms2_available":false,"lsmas_available":true,"missing":[]})"));
  auto c = client();
  const json status = c.get(kSvpSettingsRoute).json().at("status");
  // Comparing the whole object also catches extra keys: the health reply's own "status":"ok" has
  // to be dropped. "installed" and "running" are not in that reply and are added by the program.
  EXPECT_EQ(status, json({{"installed", false},
                          {"running", true},
                          {"ready", true},
                          {"vapoursynth_available", true},
                          {"vspipe_available", true},
                          {"svp_plugins_available", true},
                          {"nvenc_available", false},
                          {"nvof_ready", true},
                          {"source_filter_available", true},
                          {"bestsource_available", false},
                          {"ffms2_available", false},
                          {"lsmas_available", true},
                          {"missing", json::array()}}));
  // This reply goes in front of the earlier one for the same path, so the next GET meets a 503.
  // "running" stays true because it does not rest on the health answer, and "missing" is checked
  // for its type only, since its entries depend on what the local checks find.
  reply("/health", FakeUpstream::response(503, R"({"status":"starting"})"));
  const json checked = c.get(kSvpSettingsRoute).json().at("status");
  EXPECT_EQ(checked.at("running"), true);
  EXPECT_EQ(checked.at("ready"), false);
  EXPECT_TRUE(checked.at("missing").is_array());
}

TEST_F(SvpRelays, PlayAnswersTheSidecarsRefusalsAsErrors) {
  reply("/svp/play", FakeUpstream::response(409, R"({"detail":"SVP start was superseded"})"));
  const auto r = client().post("/api/settings/svp/play", json({{"file_path", clip()}}).dump());
  // The sidecar's 409 becomes a 500 that keeps its detail. The same words with a 503 are the
  // program's own refusal of an older client id, so the status tells the two apart.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json().at("detail"), "SVP start was superseded");
}

TEST_F(SvpRelays, StopRelaysItsOwnTransitionAndTakesASupersededCleanupAsDone) {
  reply("/svp/stop",
        FakeUpstream::response(200, R"({"success":true,"message":"All SVP streams stopped"})"));
  auto c = client();
  // Sent without any body, which the stop route must accept: it then relays a body holding nothing
  // but the program's transition_id.
  const auto stopped = c.request("POST", "/api/settings/svp/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json().at("message"), "All SVP streams stopped");
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/svp/stop");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body.size(), 1u);
  EXPECT_TRUE(body.at("transition_id").is_number_unsigned());
  EXPECT_EQ(requests[0].header("x-varnica-sidecar-token"), test::kSidecarToken);

  // Id 9 is relayed and becomes the newest. Id 8 after it is answered as a success by the program
  // itself, because a late cleanup has nothing left to do, and the sidecar is not asked.
  EXPECT_EQ(c.post("/api/settings/svp/stop", R"({"client_transition_id":9})").status, 200);
  const auto older = c.post("/api/settings/svp/stop", R"({"client_transition_id":8})");
  EXPECT_EQ(older.json(),
            json({{"success", true},
                  {"message", "A newer SVP transition already completed this cleanup"}}));
  EXPECT_EQ(c.post("/api/settings/svp/stop", R"({"client_transition_id":0})").status, 400);
  EXPECT_EQ(c.post("/api/settings/svp/stop", "x", "text/plain").status, 415);
  // Two requests reached the sidecar: the stop without a body and the one with id 9. The older id,
  // the zero id and the text/plain body did not.
  EXPECT_EQ(seen().size(), 2u);

  // This failure and the "boom" one after it have the same status and differ only in their detail,
  // so it is the text that makes the first count as a finished cleanup while the second stays an
  // error.
  reply("/svp/stop",
        FakeUpstream::response(500, R"({"detail":"stop superseded by transition 12"})"));
  EXPECT_EQ(c.request("POST", "/api/settings/svp/stop").json(),
            json({{"success", true}, {"message", "stop superseded by transition 12"}}));
  reply("/svp/stop", FakeUpstream::response(500, R"({"detail":"boom"})"));
  EXPECT_EQ(c.request("POST", "/api/settings/svp/stop").status, 500);
}

TEST_F(SvpRelays, StreamFilesComeThroughWithTheirTypeAndNoRedirectIsFollowed) {
  // The length is given because the second byte is zero, and a plain C string would end there
  // after one byte. It is 4 escaped bytes plus the 13 of "segment bytes", 17 in all.
  const std::string segment("\x47\x00\x11\x10segment bytes", 17);
  reply("/svp/stream/ab12/segment_000.ts",
        FakeUpstream::response(200, segment, "content-type: video/mp2t\r\n"));
  // The location points at the sidecar's session route. Following it would show up as an extra
  // request in the count below, and as a status other than 307.
  reply("/svp/stream/ab12/moved.m3u8",
        FakeUpstream::response(307, "", "location: /svp/sessions\r\n"));
  auto c = client();
  const auto got = c.get("/api/settings/svp/stream/ab12/segment_000.ts");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, segment);
  EXPECT_EQ(got.header("content-type"), "video/mp2t");
  // The scripted reply sets a content type and no caching or origin header, so these two must come
  // from the program.
  EXPECT_EQ(got.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(got.header("access-control-allow-origin"), "*");
  EXPECT_EQ(c.get("/api/settings/svp/stream/ab12/moved.m3u8").status, 307);
  EXPECT_EQ(c.get("/api/settings/svp/stream/nope/stream.m3u8").status, 404);
  // A decoded "/" stays inside its segment; "." and ".." never leave this program.
  c.get("/api/settings/svp/stream/a%2Fb/x.ts");
  // "%2E%2E" is the encoded "..", so the check has to look at decoded segments. The second target
  // ends in a bare ".", which shows that the file name is checked as well as the stream id.
  for (const char* target :
       {"/api/settings/svp/stream/%2E%2E/x.ts", "/api/settings/svp/stream/ab12/."}) {
    SCOPED_TRACE(target);
    const auto r = c.get(target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().at("detail"), "Invalid stream path");
  }
  const auto requests = seen();
  // The four are the segment, the redirect, the unknown stream and the one with the encoded slash,
  // which leaves encoded again as "%2F".
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].target, "/svp/stream/a%2Fb/x.ts");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-varnica-sidecar-token"), test::kSidecarToken);
  }
}

TEST_F(SvpRelays, SessionOpenGetsTheSnapshotGraphAndACallerCannotChooseOne) {
  reply("/svp/sessions",
        FakeUpstream::response(201, R"({"session_id":"s1","generation":1,"state":"opening"})",
                               "content-type: application/json\r\n"));
  auto c = client();
  const std::string open = json({{"file_path", clip()}, {"start_position", 0}}).dump();
  // Before the bridge has any graph the file is not even looked at.
  const auto early =
      c.post("/api/settings/svp/sessions", json({{"file_path", "/no/such/file.mp4"}}).dump());
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.json().at("detail"), "No trusted SVP Manager graph is available");

  // Fills the slot directly, in place of the bridge. No file is created at this path and the hash
  // is a filler, so the open below must succeed without the program reading the graph; it hands
  // over the revision, path and hash as they stand.
  playback::SvpManagerSnapshot snapshot;
  snapshot.revision = 3;
  snapshot.snapshot_path = "/tmp/snapshots/graph-3-abc.vpy";
  snapshot.snapshot_sha256 = std::string(64, 'a');
  server_.state().svp_manager_snapshot->set(snapshot);

  // The query carries a "token" that must be dropped and an "x" that must survive, so the sidecar
  // sees "?x=1". The sidecar's 201 has to come back unchanged.
  const auto opened = c.post("/api/settings/svp/sessions?token=secret&x=1", open);
  ASSERT_EQ(opened.status, 201) << opened.body;
  EXPECT_EQ(opened.json().at("session_id"), "s1");
  EXPECT_EQ(opened.header("cache-control"), "no-cache, no-store, must-revalidate");
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/svp/sessions?x=1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-varnica-sidecar-token"), test::kSidecarToken);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body.at("file_path"), canonical_clip());
  EXPECT_EQ(body.at("graph"), json({{"kind", "manager_snapshot"},
                                    {"revision", 3},
                                    {"snapshot_path", "/tmp/snapshots/graph-3-abc.vpy"},
                                    {"snapshot_sha256", std::string(64, 'a')}}));

  struct Refused {
    std::string body;
    int status;
    std::string detail;
  };
  // The snapshot is set by now, so these refusals are due to the bodies alone. The first row names
  // a graph of its own and is turned down for that, even though the file is valid.
  const Refused refused[] = {
      {json({{"file_path", clip()}, {"graph", {{"snapshot_path", "/tmp/evil.vpy"}}}}).dump(), 400,
       "SVP graph selection is owned by the desktop Manager bridge"},
      {R"({"file_path":42})", 400, "file_path is required"},
      {"[1]", 400, "Session request must be an object"},
      {json({{"file_path", "/etc/hostname"}}).dump(), 403,
       "Path is not within a watched directory"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    const auto answer = c.post("/api/settings/svp/sessions", r.body);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_EQ(answer.json().at("detail"), r.detail);
  }
  const auto junk = c.post("/api/settings/svp/sessions", "{");
  EXPECT_EQ(junk.status, 400);
  // Only the beginning is compared, because the rest of the message is the JSON parser's own
  // wording.
  EXPECT_EQ(junk.json().at("detail").get<std::string>().rfind("Invalid session request: ", 0), 0u);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(SvpRelays, SessionPathsAreForwardedSegmentBySegmentWithTheirBodies) {
  // The literal is split because a hex escape takes as many hex digits as follow: joined together,
  // the "f" of "ftyp" would become part of "\x18". The length of 12 is 4 bytes plus the 8 of
  // "ftypiso6", and is needed because the text begins with zero bytes.
  const std::string piece(
      "\x00\x00\x00\x18"
      "ftypiso6",
      12);
  // The broad prefix answers the events request and both DELETEs. The narrower one for the
  // segments is scripted after it and so is tried first.
  reply("/svp/sessions/abc", FakeUpstream::response(200, R"({"session_id":"abc","events":[]})",
                                                    "content-type: application/json\r\n"));
  reply("/svp/sessions/abc/segments/1/",
        FakeUpstream::response(200, piece, "content-type: video/mp4\r\n"));
  auto c = client();
  const auto events = c.get("/api/settings/svp/sessions/abc/events?after=3&limit=10&token=t");
  ASSERT_EQ(events.status, 200) << events.body;
  EXPECT_EQ(events.header("content-type"), "application/json");
  EXPECT_EQ(events.header("cache-control"), "no-cache, no-store, must-revalidate");
  const auto segment = c.get("/api/settings/svp/sessions/abc/segments/1/segment_00001.m4s");
  EXPECT_EQ(segment.body, piece);
  EXPECT_EQ(segment.header("content-type"), "video/mp4");
  // The body is labelled text/plain here, yet the sidecar must receive it as application/json with
  // the bytes unchanged.
  c.request("DELETE", "/api/settings/svp/sessions/abc/segments",
            R"({"generation":1,"through_index":2})", {{"content-type", "text/plain"}});
  c.request("DELETE", "/api/settings/svp/sessions/abc?expected_generation=1");
  // The third target hides its slashes inside one segment. Forwarded in decoded form,
  // "abc/../../play" under "/svp/sessions/" would resolve to "/svp/play", a different handler that
  // the session route must not open up.
  for (const char* target :
       {"/api/settings/svp/sessions/%2E%2E/x", "/api/settings/svp/sessions/abc/.",
        "/api/settings/svp/sessions/abc%2F..%2F..%2Fplay"}) {
    SCOPED_TRACE(target);
    const auto r = c.post(target, R"({"file_path":"x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().at("detail"), "Invalid session path");
  }
  // An empty rest matches no route at all, so it cannot reach the sidecar's open handler.
  EXPECT_EQ(c.post("/api/settings/svp/sessions/", R"({"file_path":"x"})").status, 404);

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/svp/sessions/abc/events?after=3&limit=10");
  EXPECT_EQ(requests[1].target, "/svp/sessions/abc/segments/1/segment_00001.m4s");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].body, R"({"generation":1,"through_index":2})");
  EXPECT_EQ(requests[2].header("content-type"), "application/json");
  EXPECT_EQ(requests[3].target, "/svp/sessions/abc?expected_generation=1");
  EXPECT_EQ(requests[3].body, "");
  // A DELETE without a body must not gain a content type on the way; the header reads as empty.
  EXPECT_EQ(requests[3].header("content-type"), "");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-varnica-sidecar-token"), test::kSidecarToken);
  }
}

TEST_F(SvpRelays, TheGenericAddonProxyDoesNotReachTheSvpRoutes) {
  reply("/health", FakeUpstream::response(200, R"({"status":"ok"})"));
  auto c = client();
  EXPECT_EQ(c.get("/api/addons/svp/api/health").status, 200);
  // The last target doubles the slash before "svp", so a comparison with the plain prefix "svp/"
  // would let it slip through to the stop handler.
  for (const char* target : {"/api/addons/svp/api/svp/sessions", "/api/addons/svp/api/svp/play",
                             "/api/addons/svp/api//svp/stop"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(c.post(target, json({{"file_path", clip()}}).dump()).status, 404);
  }
  // The health request is the only one that arrived, which also shows that the proxy itself works
  // and that the 404s are refusals.
  EXPECT_EQ(seen().size(), 1u);
}

// Uses a plain server without the fixture, so "svp" is not running. Stop counts as done because
// its goal is already met, while a stream cannot be served and gives 503; neither may start the
// add-on.
TEST(SvpRelaysStopped, StopAndStreamOfAStoppedAddonNeitherStartNorReachIt) {
  test::AppTestServer server;
  auto c = server.client();
  EXPECT_EQ(c.request("POST", "/api/settings/svp/stop").json(),
            json({{"success", true}, {"message", "SVP addon is not running; nothing to stop"}}));
  const auto stream = c.get("/api/settings/svp/stream/ab12/stream.m3u8");
  EXPECT_EQ(stream.status, 503);
  EXPECT_EQ(stream.json().at("detail"), "Addon 'svp' is not running");
}

}  // namespace
}  // namespace varnica::routes::settings
