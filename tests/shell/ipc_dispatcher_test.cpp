/*
 * Sends commands by name through the IPC dispatcher and checks the exact JSON or error text that
 * comes back. Most tests build a shell with application state registered, then go through two
 * helpers that expect either a good answer or an error and hand back its content. Commands that
 * talk to other servers are pointed at a fake upstream inside the test, whose recorded requests
 * are checked as well. The texts and the key order are compared literally, so a change of wording
 * in the dispatcher shows up here. The last test skips the dispatcher and calls the fetch function
 * directly.
 */
#include "shell/ipc_dispatcher.hpp"
#include "app/state.hpp"
#include "playback/native_video.hpp"
#include "playback/svp_bridge.hpp"
#include "shell/commands/remote.hpp"
#include "shell/headless_shell.hpp"
#include "shell/paired_credentials.hpp"
#include "support/app_test_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace varnica::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

HeadlessShell::Options dispatcher_shell_options() {
  HeadlessShell::Options options;
  options.windows = {std::string(kMainWindowLabel)};
  options.log_dir = "/nonexistent-logs";
  options.runtime = {1, 2};
  return options;
}

// A headless shell over a real application state, as start-up registers it.
struct Desk {
  // Declared before the shell on purpose: members are destroyed in reverse order, so the shell
  // goes first, while the server whose state it shares still exists.
  test::AppTestServer server;
  HeadlessShell shell{dispatcher_shell_options()};
  Desk() {
    shell.manage(server.shared_state());
    shell.manage(std::make_shared<playback::NativeVideoState>());
    // The credentials path lies under the test server's own data directory, which keeps the test
    // away from a real installation's file.
    shell.manage(std::make_shared<PairedServerCredentials>(server.data_dir() / ".credentials" /
                                                           "paired-server-credentials.json"));
  }
};

// When handled is false the dispatcher did not know the name, and answer is just a default value
// that carries no meaning.
struct Answer {
  bool handled = false;
  IpcAnswer answer;
};

// Turns the callback style of the dispatcher into a blocking call. The answer may come on this
// thread or on another one, and the future covers both cases. The wait has no time limit, so a
// handled command has to call back exactly once: without a callback the test would hang, and a
// second set_value would throw. For an unhandled name the function returns before it touches the
// future.
Answer call(Shell& shell, std::string_view name, json args = json::object(),
            bool raw_bytes = false) {
  // Shared, because std::function-style callbacks need to be copyable and a promise is not; the
  // copy in the lambda also keeps the promise alive for as long as the dispatcher holds the
  // callback.
  auto promise = std::make_shared<std::promise<IpcAnswer>>();
  auto future = promise->get_future();
  const bool handled = dispatch_ipc_command(shell, name, {std::move(args), raw_bytes},
                                            [promise](IpcAnswer a) { promise->set_value(a); });
  if (!handled) return {false, {}};
  return {true, future.get()};
}

// Expects a handled command with an error answer and returns its text. The checks are EXPECT, not
// ASSERT, so the caller's own comparison still runs after a mismatch; a value that is not a string
// comes back as an empty string instead of throwing.
std::string failure(Shell& shell, std::string_view name, json args = json::object()) {
  auto a = call(shell, name, std::move(args));
  EXPECT_TRUE(a.handled) << name;
  EXPECT_FALSE(a.answer.ok) << name << " answered " << a.answer.value.dump();
  return a.answer.value.is_string() ? a.answer.value.get<std::string>() : "";
}

// The counterpart for good answers. It returns ordered_json, so that a dump() in the caller keeps
// the key order the command produced.
ordered_json success(Shell& shell, std::string_view name, json args = json::object()) {
  auto a = call(shell, name, std::move(args));
  EXPECT_TRUE(a.handled) << name;
  EXPECT_TRUE(a.answer.ok) << name << " failed: " << a.answer.value.dump();
  return a.answer.value;
}

TEST(IpcDispatcher, UnknownNamesAreNotHandled) {
  // No state is registered here, which shows that an unknown name is turned away without needing
  // it. Matching is exact: a different case or one missing final letter is enough to miss.
  HeadlessShell shell(dispatcher_shell_options());
  for (const std::string& name : std::vector<std::string>{
           "Get_app_version", "GET_APP_VERSION", "", "quit", "get_app_versio", std::string(9, 'a'),
           std::string(36, 'a'), std::string(37, 'a'), "plugin:window|set_title"}) {
    EXPECT_FALSE(call(shell, name).handled) << name;
  }
  // Dispatch itself reports an unknown name just as false; the wording for the page comes from
  // these two separate helpers.
  EXPECT_EQ(command_not_found_text("Get_app_version"), "Command Get_app_version not found");
  EXPECT_EQ(command_not_allowed_text("plugin:window|set_title"),
            "Command plugin:window|set_title not allowed by ACL");
}

TEST(IpcDispatcher, ArgumentErrorsNameTheCommandAndTheKey) {
  Desk desk;
  Shell& s = desk.shell;
  EXPECT_EQ(success(s, "get_app_version"), "2.0.5");
  EXPECT_EQ(failure(s, "release_direct_media_file"),
            "invalid args `token` for command `release_direct_media_file`: command "
            "release_direct_media_file missing required key token");
  // Keys are camelCase only.
  EXPECT_EQ(failure(s, "copy_image_to_clipboard", {{"image_url", "http://x/"}}),
            "invalid args `imageUrl` for command `copy_image_to_clipboard`: command "
            "copy_image_to_clipboard missing required key imageUrl");
  // A numeric string is not converted: "7" is refused where 7 would pass.
  EXPECT_EQ(failure(s, "native_video_show_image", {{"itemId", "7"}}),
            "invalid args `itemId` for command `native_video_show_image`: invalid type: string "
            "\"7\", expected i64");
  EXPECT_EQ(failure(s, "native_video_first_frame", {{"generation", -1}}),
            "invalid args `generation` for command `native_video_first_frame`: invalid value: "
            "integer `-1`, expected u64");
  // A key that is present with null counts as a wrong type here, not as a missing key.
  EXPECT_EQ(failure(s, "native_video_set_paused", {{"paused", nullptr}}),
            "invalid args `paused` for command `native_video_set_paused`: invalid type: null, "
            "expected a boolean");
  // With the bytes flag set there are no named arguments to look up, so the error speaks of the
  // payload and not of a missing key. The args value itself is null.
  auto bytes = call(s, "report_direct_file_stage", json(), /*raw_bytes=*/true);
  EXPECT_EQ(bytes.answer.value,
            "invalid args `stage` for command `report_direct_file_stage`: command "
            "report_direct_file_stage expected a value for key stage but the IPC call used a "
            "bytes payload");
  // A negative id is valid, and extra keys are ignored.
  auto shown = success(s, "native_video_show_image", {{"itemId", -4}, {"extra", true}});
  EXPECT_EQ(shown["item_id"], -4);
  // The error lists the accepted variants in a fixed order, which this comparison pins down too.
  EXPECT_EQ(failure(s, "native_video_set_display_mode", {{"mode", "stretch"}}),
            "invalid args `mode` for command `native_video_set_display_mode`: unknown variant "
            "`stretch`, expected one of `fit`, `fill`, `original`");
}

TEST(IpcDispatcher, SvpPlaybackUpdatesReachTheBridgeOrAreRefusedWhole) {
  HeadlessShell shell(dispatcher_shell_options());
  // The test keeps its own shared pointer to the bridge, so it can read what the command stored in
  // the same object the shell manages.
  auto bridge = std::make_shared<playback::SvpManagerBridge>(
      std::make_shared<playback::SvpSnapshotStore>(),
      std::make_shared<playback::SvpManagerSnapshotSlot>(), playback::SvpBridgeHost{});
  shell.manage(bridge);
  // A reference, not a copy: the later checks see the values left by the most recent update.
  const auto& p = bridge->playback;

  // The width is the largest value a u32 can hold; one more, 4294967296, is refused in the table
  // below. The whole number 24 is accepted for the floating point fps, the unknown key "other" is
  // skipped, and "paused" is left out on purpose to check its default.
  EXPECT_TRUE(success(shell, "update_svp_manager_playback",
                      {{"update",
                        {{"enabled", true},
                         {"path", "/v/a.mp4"},
                         {"width", 4294967295u},
                         {"height", 1080},
                         {"fps", 24},
                         {"duration", 90.5},
                         {"mediaKey", "k"},
                         {"other", "ignored"}}}})
                  .is_null());
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.path, "/v/a.mp4");
  EXPECT_EQ(p.media_key, "k");
  EXPECT_EQ(p.width, 4294967295u);
  EXPECT_EQ(p.height, 1080u);
  EXPECT_EQ(p.fps, 24.0);
  EXPECT_EQ(p.duration, 90.5);
  EXPECT_TRUE(p.paused);  // null: paused

  const std::string prefix = "invalid args `update` for command `update_svp_manager_playback`: ";
  // Pairs of an update and the error detail expected after the prefix. They cover a positional
  // array that is one element short, numbers outside u32, a fraction for an integer, a missing
  // required field, and wrong types, including 0 for a boolean. Several rows carry valid fields
  // next to the bad one, such as the new path, so that a partial store would be noticed
  // afterwards.
  const std::pair<json, std::string> refused[] = {
      {json::array({true, "/v/b.mp4", 1, 1, 1, 1, false}),
       "invalid length 7, expected struct SvpPlaybackUpdate with 8 elements"},
      {{{"enabled", true}, {"width", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"enabled", true}, {"height", 4294967296u}},
       "invalid value: integer `4294967296`, expected u32"},
      {{{"enabled", true}, {"width", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"path", "/v/b.mp4"}}, "missing field `enabled`"},
      {{{"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"enabled", true}, {"mediaKey", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"enabled", true}, {"fps", "24"}}, "invalid type: string \"24\", expected f64"},
      {{{"enabled", true}, {"paused", 0}}, "invalid type: integer `0`, expected a boolean"},
      {"playing", "invalid type: string \"playing\", expected struct SvpPlaybackUpdate"},
  };
  for (const auto& [update, detail] : refused) {
    EXPECT_EQ(failure(shell, "update_svp_manager_playback", {{"update", update}}), prefix + detail)
        << update.dump();
  }
  // Null gets a wording of its own, "a record", while the string "playing" in the table is
  // answered with the struct name.
  EXPECT_EQ(failure(shell, "update_svp_manager_playback", {{"update", nullptr}}),
            prefix + "invalid type: null, expected a record");
  EXPECT_EQ(p.path, "/v/a.mp4");  // nothing of a refused update was stored
  EXPECT_EQ(p.width, 4294967295u);

  // The same update may come as an array, read by position: enabled, path, width, height, fps,
  // duration, paused, mediaKey. The eight elements here are accepted where seven were refused
  // above.
  EXPECT_TRUE(success(shell, "update_svp_manager_playback",
                      {{"update", json::array({false, "/v/c.mp4", 640, 480, 30, 10, false, "c"})}})
                  .is_null());
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.path, std::nullopt);  // kept only while enabled
  EXPECT_EQ(p.width, 640u);
  EXPECT_FALSE(p.paused);
  // The estimate takes the update's fps of 30 even though enabled is false; of the fields checked
  // here, just the path is dropped.
  EXPECT_EQ(p.estimated_vf_fps, 30.0);
}

TEST(IpcDispatcher, UnregisteredStateIsNamed) {
  HeadlessShell shell(dispatcher_shell_options());
  // The command name is known, so it counts as handled and answers with an error that names both
  // the command and the missing state's field.
  EXPECT_EQ(failure(shell, "backend_get_port"),
            "state not managed for field `state` on command `backend_get_port`. You must call "
            "`.manage()` before using this command");
}

TEST(IpcDispatcher, BackendCommandsReportTheEmbeddedServer) {
  Desk desk;
  Shell& s = desk.shell;
  const auto status = success(s, "backend_status");
  // Both sides are dumped to text because the order of the keys is part of the check, and the port
  // and folder are read from the running test server.
  EXPECT_EQ(status.dump(), ordered_json({{"running", true},
                                         {"port", desk.server.state().port},
                                         {"healthy", true},
                                         {"mode", "embedded"},
                                         {"data_dir", desk.server.data_dir().string()}})
                               .dump());
  // The health check follows this flag, so flipping it is enough to change the answer without
  // stopping the server.
  desk.server.state().server_ready = false;
  EXPECT_EQ(success(s, "backend_health_check"), false);
  desk.server.state().server_ready = true;
  EXPECT_EQ(success(s, "backend_health_check"), true);
  EXPECT_EQ(success(s, "backend_get_local_ip"), "127.0.0.1");
  EXPECT_EQ(success(s, "backend_get_network_settings").dump(),
            R"({"local_network_enabled":false,"public_network_enabled":false})");
  for (auto name : {"backend_start", "backend_stop"}) EXPECT_TRUE(success(s, name).is_null());
}

TEST(IpcDispatcher, TaskAnswersArriveInCompletionOrder) {
  Desk desk;
  std::promise<void> release;
  // A shared future, since the handler below keeps its own copy and would wait on it again if more
  // than one request came in.
  auto released = release.get_future().share();
  test::FakeUpstream slow([released](const test::RecordedRequest&) {
    // Holds the remote server's reply back until the test releases it, which keeps the first
    // command pending for as long as the test needs.
    released.wait();
    return test::FakeUpstream::response(204, "");
  });
  auto first = std::make_shared<std::promise<IpcAnswer>>();
  auto first_answer = first->get_future();
  ASSERT_TRUE(dispatch_ipc_command(desk.shell, "test_remote_server",
                                   {{{"url", slow.base_url()}}, false},
                                   [first](IpcAnswer a) { first->set_value(a); }));
  // An at-once command is answered while the task still waits on the remote server.
  EXPECT_EQ(success(desk.shell, "get_app_version"), "2.0.5");
  // Has to come before the get() below: the command waits for the handler and the handler waits
  // for this, so the reverse order would block for good.
  release.set_value();
  EXPECT_EQ(first_answer.get().value.dump(), R"({"success":true})");
}

TEST(IpcDispatcher, NativeVideoGenerations) {
  Desk desk;
  Shell& s = desk.shell;
  auto open =
      success(s, "native_video_open", {{"itemId", 3}, {"path", "x"}, {"resumePosition", -5}});
  EXPECT_EQ(open["presentation"], "web_fallback");
  // A negative resume position is raised to 0 instead of being refused.
  EXPECT_EQ(open["position"], 0.0);
  // Each open or image shown takes the next generation. With g = 1 the second open below gets 2
  // and the image gets 3, which is why the checks use g + 1 and g + 2.
  const auto g = open["generation"].get<std::uint64_t>();
  EXPECT_EQ(
      success(s, "native_video_open",
              {{"itemId", 3}, {"path", "x"}, {"resumePosition", 12.5}})["playback"]["position"],
      12.5);
  // The second open has replaced generation g, so a late failure report for it answers null and
  // changes nothing that the later checks see.
  EXPECT_TRUE(success(s, "native_video_renderer_failed", {{"generation", g}}).is_null());
  EXPECT_TRUE(success(s, "native_video_first_frame", {{"generation", g + 1}}).is_null());

  auto image = success(s, "native_video_show_image", {{"itemId", 7}});
  EXPECT_EQ(image["presentation"], "react_image");
  EXPECT_EQ(image["generation"], g + 2);
  // The command reports an error, yet the requested mode is remembered: the state returned below
  // has "fill" as its display mode.
  EXPECT_EQ(failure(s, "native_video_set_display_mode", {{"mode", "fill"}}),
            "native display modes are not implemented on this platform");
  // This time the generation is the current one, so the report takes effect and moves the same
  // item, 7, from the image to the web fallback.
  auto failed = success(s, "native_video_renderer_failed", {{"generation", g + 2}});
  EXPECT_EQ(failed["presentation"], "web_fallback");
  EXPECT_EQ(failed["item_id"], 7);
  EXPECT_EQ(failed["playback"]["display_mode"], "fill");

  auto caps = success(s, "native_video_set_desktop_player_mode", {{"mode", "native_svp"}});
  EXPECT_EQ(
      caps.dump(),
      R"({"desktop_shell":true,"native_renderer_available":false,"safe_mode":false,"desktop_player_mode":"native_svp"})");
  // Choosing the native player mode does not change how a video opens while no native renderer is
  // available.
  EXPECT_EQ(success(s, "native_video_open",
                    {{"itemId", 1}, {"path", ""}, {"resumePosition", 1}})["presentation"],
            "web_fallback");
  EXPECT_EQ(failure(s, "native_video_set_volume", {{"volume", 0.5}}),
            "native video playback is not implemented on this platform");
  EXPECT_EQ(success(s, "native_video_release_viewport", {{"generation", 99}}), false);

  // At the top of the range the counter stays put. Wrapping round to 0 would make new generations
  // look older than those already handed out.
  s.state<playback::NativeVideoState>()->set_generation_for_test(UINT64_MAX);
  EXPECT_EQ(success(s, "native_video_show_image", {{"itemId", 1}})["generation"], UINT64_MAX);
}

TEST(IpcDispatcher, RemoteProxyIsSetWithoutLoggingSecrets) {
  Desk desk;
  // Created before the command runs, so that it catches the line the command logs.
  test::LogCapture log;
  success(desk.shell, "set_remote_proxy",
          {{"url", "http://user:pw@10.0.0.2:8790"},
           {"fallbackUrl", "http://h:1"},
           {"token", "tok-secret"}});
  auto target = desk.server.state().remote_server->get();
  ASSERT_TRUE(target);
  // The stored target keeps the user name and password, which the connection needs; the masking
  // applies to the log line checked below.
  EXPECT_EQ(target->url, "http://user:pw@10.0.0.2:8790");
  EXPECT_EQ(target->token, "tok-secret");
  EXPECT_TRUE(log.contains(
      R"([Proxy] Setting remote proxy to: Some("http://***@10.0.0.2:8790") (fallback: Some("http://h:1")))"));
  EXPECT_FALSE(log.contains("tok-secret"));
  EXPECT_FALSE(log.contains("pw@"));

  // Without a url the command clears the target, even if a fallback is given.
  success(desk.shell, "set_remote_proxy", {{"fallbackUrl", "http://h:1"}});
  EXPECT_FALSE(desk.server.state().remote_server->get());
  EXPECT_TRUE(
      failure(desk.shell, "set_remote_proxy", {{"url", 5}}).starts_with("invalid args `url`"));
}

TEST(IpcDispatcher, RemoteServerTestAndHandshake) {
  Desk desk;
  Shell& s = desk.shell;
  // One reply from the remote server and the answers expected from both commands. An empty
  // test_answer means that test_remote_server is not called for that case, and a handshake_answer
  // with "error decoding" is a marker, compared by prefix because the rest of the message comes
  // from the JSON parser.
  struct Case {
    int status;
    std::string body;
    std::string test_answer;
    std::string handshake_answer;
  };
  // The plain test judges by the status, so an empty 204 passes, while the handshake also needs a
  // JSON body. On an error status the handshake prefers "detail" to "error", but a "detail" that
  // is not a string, here 5, leads to the status text and not to "e". On a 200 reply a token
  // without "success" counts as success, while "success":"yes" or an array gives false.
  const std::vector<Case> cases = {
      {204, "", R"({"success":true})", R"({"success":"error decoding"})"},
      {401, "{}", R"({"success":false,"error":"Authentication required"})",
       R"({"success":false,"error":"HTTP error: 401 Unauthorized"})"},
      {403, R"({"error":"e","detail":"d"})",
       R"({"success":false,"error":"Server returned 403 Forbidden"})",
       R"({"success":false,"error":"d"})"},
      {400, R"({"detail":5,"error":"e"})", "",
       R"({"success":false,"error":"HTTP error: 400 Bad Request"})"},
      {400, R"({"error":"only error"})", "", R"({"success":false,"error":"only error"})"},
      {200, R"({"token":"t"})", "", R"({"success":true,"token":"t"})"},
      {200, R"({"success":false,"token":"t","serverId":"s","serverName":"n"})", "",
       R"({"success":false,"token":"t","serverId":"s","serverName":"n"})"},
      {200, R"({"success":"yes"})", "", R"({"success":false})"},
      {200, R"([1])", "", R"({"success":false})"},
  };
  for (const auto& c : cases) {
    // A new upstream per case, so the request list examined at the end of the loop holds this
    // case's requests alone.
    test::FakeUpstream upstream([&](const test::RecordedRequest&) {
      return test::FakeUpstream::response(c.status, c.body);
    });
    if (!c.test_answer.empty()) {
      EXPECT_EQ(success(s, "test_remote_server", {{"url", upstream.base_url()}}).dump(),
                c.test_answer);
    }
    const auto hs =
        success(s, "verify_remote_handshake", {{"url", upstream.base_url()}, {"nonce", "n1"}});
    if (c.handshake_answer.find("error decoding") != std::string::npos) {
      EXPECT_EQ(hs["success"], false);
      EXPECT_TRUE(hs["error"].get<std::string>().starts_with("error decoding")) << hs.dump();
    } else {
      EXPECT_EQ(hs.dump(), c.handshake_answer) << c.status << " " << c.body;
    }
    for (const auto& r : upstream.requests()) {
      // The method tells the two commands apart: the handshake posts its nonce, the plain test
      // asks for /api.
      if (r.method == "POST") {
        EXPECT_EQ(r.target, "/api/network/verify-handshake");
        EXPECT_EQ(r.body, R"({"nonce":"n1"})");
      } else {
        EXPECT_EQ(r.target, "/api");
      }
    }
  }
  // A connection that cannot be made is still a good answer at the IPC level, with success false
  // inside it, so the page gets a result and not a rejected call.
  const auto refused =
      success(s, "test_remote_server",
              {{"url", "http://127.0.0.1:" + std::to_string(test::refused_port())}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
}

TEST(IpcDispatcher, ContextMenuOptionsShapes) {
  Desk desk;
  test::LogCapture log;
  EXPECT_TRUE(
      success(desk.shell, "show_image_context_menu", {{"options", json::object()}}).is_null());
  EXPECT_TRUE(log.contains("Context menu requested - frontend should handle this"));
  // The options may also come as an array read by position, with null standing for an absent
  // value.
  EXPECT_TRUE(success(desk.shell, "show_image_context_menu", {{"options", {"u", nullptr, true}}})
                  .is_null());
  // A wrong field type, an array that does not fit and a bare number are refused while the
  // arguments are read.
  for (const json& bad : {json{{"isVideo", "yes"}}, json{1, 2}, json(3)})
    EXPECT_TRUE(failure(desk.shell, "show_image_context_menu", {{"options", bad}})
                    .starts_with("invalid args `options`"))
        << bad.dump();
  EXPECT_TRUE(failure(desk.shell, "show_image_context_menu").find("missing required key options") !=
              std::string::npos);
}

TEST(IpcDispatcher, ClipboardFetchesAndDecodesByTheBytes) {
  Desk desk;
  Shell& s = desk.shell;
  test::TempDir tmp;
  test::write_solid_image(tmp / "t.png", 4, 3, {10, 20, 30, 0});
  const std::string png = test::read_file(tmp / "t.png");
  // The PNG is sent with a JPEG content type. Reaching the clipboard step therefore proves that
  // the decoder looked at the bytes and not at the header.
  test::FakeUpstream upstream([&](const test::RecordedRequest& r) {
    if (r.target == "/png")
      return test::FakeUpstream::response(200, png, "content-type: image/jpeg\r\n");
    if (r.target == "/html") return test::FakeUpstream::response(200, "<html></html>");
    return test::FakeUpstream::response(404, "");
  });
  // Headless, the fetch and decode run and the clipboard answers that it needs the window.
  EXPECT_EQ(
      success(s, "copy_image_to_clipboard", {{"imageUrl", upstream.base_url() + "/png"}}).dump(),
      R"({"success":false,"error":"Failed to write image to clipboard: The clipboard needs the desktop window; the program runs headless"})");
  EXPECT_EQ(
      success(s, "copy_image_to_clipboard", {{"imageUrl", upstream.base_url() + "/gone"}}).dump(),
      R"({"success":false,"error":"HTTP error: 404 Not Found"})");
  EXPECT_TRUE(
      success(s, "copy_image_to_clipboard", {{"imageUrl", upstream.base_url() + "/html"}})["error"]
          .get<std::string>()
          .starts_with("Failed to decode image for clipboard: "));
  // The file exists, but a file URL is refused as a command error, unlike the HTTP failures above,
  // which arrive as answers with success false.
  EXPECT_TRUE(
      failure(s, "copy_image_to_clipboard", {{"imageUrl", "file://" + (tmp / "t.png").string()}})
          .starts_with("Failed to fetch image: "));
}

// The page's native networking: the request as given, any status as an answer, no redirect
// followed, and nothing but http(s) or clean headers sent.
TEST(IpcDispatcher, NativeFetchSendsWhatThePageAsks) {
  test::FakeUpstream upstream([](const test::RecordedRequest& r) {
    if (r.target == "/moved")
      return test::FakeUpstream::response(302, "", "location: /elsewhere\r\n");
    return test::FakeUpstream::response(403, R"({"detail":"no"})");
  });
  const auto answer = commands::native_fetch({{"url", upstream.base_url() + "/api/x"},
                                              {"method", "POST"},
                                              {"headers", {{"Authorization", "Bearer t"}}},
                                              {"body", "{}"},
                                              {"timeoutMs", 5000}});
  ASSERT_TRUE(answer) << answer.error().message;
  // A 403 is a result and not an error, and the body is passed on as text, so its own quotes
  // appear escaped in the dump.
  EXPECT_EQ(answer->dump(), R"({"status":403,"body":"{\"detail\":\"no\"}"})");
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].method, "POST");
  EXPECT_EQ(upstream.requests()[0].header("authorization"), "Bearer t");
  EXPECT_EQ(upstream.requests()[0].body, "{}");

  // The redirect ends in an error instead of an answer with status 302. Following it would have
  // carried the Authorization header to the new address.
  EXPECT_FALSE(commands::native_fetch(
      {{"url", upstream.base_url() + "/moved"}, {"headers", {{"Authorization", "Bearer t"}}}}));
  EXPECT_EQ(upstream.requests().size(), 2u);  // /elsewhere was never asked for

  // Three requests that must be stopped before anything is sent: a scheme other than http(s), the
  // CONNECT method, and a header value whose line break would add a second header, X-B, to the
  // request.
  for (const json& refused :
       {json{{"url", "file:///etc/passwd"}},
        json{{"url", upstream.base_url()}, {"method", "CONNECT"}},
        json{{"url", upstream.base_url()}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}}}) {
    EXPECT_FALSE(commands::native_fetch(refused)) << refused.dump();
  }
  // Still the two requests from before, so the refusals happened without contacting the upstream.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

}  // namespace
}  // namespace varnica::shell
