// The window's plug-in commands that need no window: the page's event listeners, the saved
// window state, what the dialogs are asked to show, and the page's own HTTP requests against a
// real server on a loopback port.
#include "shell/commands/dialogs.hpp"
#include "shell/commands/events.hpp"
#include "shell/commands/http_requests.hpp"
#include "shell/commands/window_state.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The command's answer, or "error: " and its text.
template <class J>
json outcome(const std::optional<Result<J>>& r) {
  // An empty optional means the name was not taken as a command at all, which is a different
  // answer from a command that ran and failed. Folding both cases and the success value into one
  // json lets a test compare any of them with a single EXPECT_EQ.
  if (!r) return "no such command";
  return *r ? json(**r) : json("error: " + r->error().message);
}

// Listen calls return an id, while handlers() returns the page's own handler numbers (7, 9, 11).
// Removal goes by the id, so the test keeps the ids it was given and then looks at which handler
// numbers are left.
TEST(PageEvents, ListenersAreKeptByIdPerEventAndWindow) {
  EventListeners listeners;
  std::optional<Emitted> emitted;
  const auto run = [&](std::string_view command, const json& args) {
    // Cleared before each call, so a value found afterwards was set by that call and not left over
    // from an earlier emit.
    emitted.reset();
    return outcome(event_command(listeners, command, args, emitted));
  };
  const json first = run("plugin:event|listen", {{"event", "clip-done"}, {"handler", 7}});
  const json second = run("plugin:event|listen", {{"event", "clip-done"}, {"handler", 9}});
  const json app = run("plugin:app|register_listener", {{"event", "clip-done"}, {"handler", 11}});
  ASSERT_TRUE(first.is_number_unsigned()) << first;
  EXPECT_NE(first, second);
  // Both spellings of the listen command fill the same table, and the handlers come back in the
  // order they were registered.
  EXPECT_EQ(listeners.handlers("clip-done", "main"), (std::vector<std::uint64_t>{7, 9, 11}));
  EXPECT_TRUE(listeners.handlers("clip-done", "other").empty());
  // Names are matched whole: "clip" is a prefix of "clip-done" and still finds nothing.
  EXPECT_TRUE(listeners.handlers("clip", "main").empty());

  EXPECT_EQ(run("plugin:event|unlisten", {{"event", "clip-done"}, {"eventId", first}}), nullptr);
  // An id given for another event's name removes nothing; an id gone already is no fault.
  EXPECT_EQ(run("plugin:app|remove_listener", {{"event", "other"}, {"eventId", app}}), nullptr);
  EXPECT_EQ(run("plugin:event|unlisten", {{"event", "clip-done"}, {"eventId", first}}), nullptr);
  // Only handler 7 has gone. Handler 11 is still there because its id was given together with the
  // event name "other", and repeating the first removal did not touch its neighbours.
  EXPECT_EQ(listeners.handlers("clip-done", "main"), (std::vector<std::uint64_t>{9, 11}));

  EXPECT_EQ(run("plugin:event|emit", {{"event", "clip-done"}, {"payload", {{"id", 3}}}}), nullptr);
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->event, "clip-done");
  // A plain emit names no window, whereas emit_to below carries its target in the same field.
  EXPECT_EQ(emitted->window, std::nullopt);
  EXPECT_EQ(emitted->payload, (json{{"id", 3}}));
  run("plugin:event|emit_to", {{"target", "main"}, {"event", "clip-done"}});
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->window, "main");
  // A payload left out by the page arrives as json null, so the optional itself is still set.
  EXPECT_EQ(emitted->payload, nullptr);

  listeners.forget_window("main");
  EXPECT_TRUE(listeners.handlers("clip-done", "main").empty());
}

TEST(PageEvents, MalformedCallsAreRefusedWithTheirReason) {
  EventListeners listeners;
  std::optional<Emitted> emitted;
  struct Case {
    std::string_view command;
    json args;
    // Looked for as a part of the answer, so the first case spells out the whole message and the
    // later ones only the part that tells them apart.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plugin:event|listen",
       {{"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
       "missing required key event"},
      {"plugin:event|listen", {{"event", "a"}}, "missing required key handler"},
      {"plugin:event|listen", {{"event", "a"}, {"handler", -1}}, "invalid args `handler`"},
      {"plugin:event|listen",
       {{"event", "a b"}, {"handler", 1}},
       "invalid event name `a b`: only letters, digits"},
      {"plugin:event|emit", {{"event", ""}}, "invalid event name ``"},
      {"plugin:event|emit", {{"event", "x');alert(1);//"}}, "invalid event name"},
      {"plugin:event|emit_to", {{"event", "a"}}, "missing required key target"},
      {"plugin:event|unlisten", {{"event", "a"}}, "missing required key eventId"},
  };
  for (const auto& c : cases) {
    const json got = outcome(event_command(listeners, c.command, c.args, emitted));
    // The is_string check has to come first, since get<std::string>() throws on any other json
    // type.
    EXPECT_TRUE(got.is_string() && got.get<std::string>().starts_with("error: ") &&
                got.get<std::string>().find(c.error) != std::string::npos)
        << c.command << " " << c.args << " " << got;
  }
  // The listeners and the emitted slot are shared by all the cases, so these two checks after the
  // loop show that no refused call left a listener for "a" or an event behind.
  EXPECT_FALSE(emitted);
  EXPECT_TRUE(listeners.handlers("a", "main").empty());
  // An unknown name under the known prefix gives an empty optional rather than an error.
  EXPECT_EQ(outcome(event_command(listeners, "plugin:event|once", json::object(), emitted)),
            "no such command");
}

TEST(WindowStateFile, SavesTheAskedFieldsWholeAndKeepsTheOthers) {
  test::TempDir dir;
  // The "cfg" folder does not exist yet, so the first save has to create it, and reading before
  // that save yields no state.
  const auto file = dir / "cfg" / kWindowStateFile;
  EXPECT_FALSE(read_window_state(file));
  const WindowState first{10, 20, 900, 700, false, true, false};
  ASSERT_TRUE(save_window_state(file, first, kStateAll));
  EXPECT_EQ(read_window_state(file), first);

  // Only the position and the maximized state: the size stays as saved before.
  const WindowState moved{300, 40, 1600, 1000, true, false, false};
  ASSERT_TRUE(save_window_state(file, moved, kStatePosition | kStateMaximized));
  // Position and maximized come from the new state (300, 40, true). The size 900x700 and the flag
  // after maximized come from the file, although the call passed 1600x1000 and false for them.
  EXPECT_EQ(read_window_state(file), (WindowState{300, 40, 900, 700, true, true, false}));
  // Replaced through a sibling file: nothing else is left in the folder.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), kWindowStateFile);
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // A damaged file is no state, and the next save writes a whole one.
  test::write_file(file, "{\"x\": 1, \"width\": \"wide\"");
  // The first damaged text is cut off and does not parse. The second is valid JSON with a string
  // where a number belongs. Both count as no state, so the valid "x" is not salvaged from either.
  EXPECT_FALSE(read_window_state(file));
  test::write_file(file, "{\"x\": 1, \"width\": \"wide\"}");
  EXPECT_FALSE(read_window_state(file));
  ASSERT_TRUE(save_window_state(file, first, kStateSize));
  // Nothing is merged from the damaged file: only the size was asked for, so x and y are 0 rather
  // than the file's 1 or the 10 and 20 in the state passed in.
  EXPECT_EQ(read_window_state(file), (WindowState{0, 0, 900, 700, false, true, false}));
}

TEST(WindowStateFile, FlagsAndPlacement) {
  const auto flags = [](const json& args) {
    return window_state_flags("plugin:window-state|save_window_state", args);
  };
  // Missing flags and a null value both mean everything, while a number such as 5 is passed
  // through unchanged.
  EXPECT_EQ(*flags(json::object()), unsigned{kStateAll});
  EXPECT_EQ(*flags({{"flags", nullptr}}), unsigned{kStateAll});
  EXPECT_EQ(*flags({{"flags", 5}}), 5u);
  // A whole, non-negative number can still be refused, as 64 is, and 1.5 is refused rather than
  // rounded to something usable.
  for (const json& bad : {json(64), json(-1), json("all"), json(1.5)})
    EXPECT_FALSE(flags({{"flags", bad}})) << bad;

  struct Case {
    WindowState state;
    bool fits;
  };
  // A 1920x1080 monitor right of one at the origin; the window's minimum is 800x600.
  const std::vector<Case> cases = {
      {{1920, 0, 1280, 800}, true},   {{3000, 100, 800, 600}, true},
      {{3000, 600, 800, 600}, false},  // runs off the bottom
      {{1800, 0, 1280, 800}, false},   // starts left of the monitor
      {{2000, 0, 799, 700}, false},    // narrower than allowed
      {{1920, 0, 1920, 1080}, true},
  };
  // The edges are inclusive. The monitor spans x 1920 to 3840 and y 0 to 1080, so a 1920x1080
  // window at its corner fits exactly. At (3000, 600) an 800x600 window would end at y 1200 and
  // does not.
  for (const auto& c : cases)
    EXPECT_EQ(fits_on_monitor(c.state, 1920, 0, 1920, 1080, 800, 600), c.fits)
        << c.state.x << "," << c.state.y << " " << c.state.width << "x" << c.state.height;
}

TEST(DialogRequests, MessageBoxesTakeTheirButtonsFromTheCommandOrThePage) {
  struct Case {
    std::string_view command;
    json args;
    std::string ok;
    // Empty when the box has just one button.
    std::optional<std::string> cancel;
  };
  // The command sets the default labels and "buttons" replaces them as a pair. In the last case
  // the page names only ok, so confirm's usual "Cancel" disappears instead of being kept.
  const std::vector<Case> cases = {
      {"ask", {{"message", "Delete?"}}, "Yes", "No"},
      {"confirm", {{"message", "Delete?"}}, "OK", "Cancel"},
      {"message", {{"message", "Done"}}, "OK", std::nullopt},
      {"message", {{"message", "Done"}, {"buttons", "OkCancel"}}, "OK", "Cancel"},
      {"ask",
       {{"message", "Keep?"}, {"buttons", {{"ok", "Keep"}, {"cancel", "Drop"}}}},
       "Keep",
       "Drop"},
      {"confirm", {{"message", "Go"}, {"buttons", {{"ok", "Go"}}}}, "Go", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = message_dialog(c.command, c.args);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(d) << c.args << d.error().message;
    EXPECT_EQ(d->ok_label, c.ok) << c.args;
    EXPECT_EQ(d->cancel_label, c.cancel) << c.args;
  }
  const auto full =
      message_dialog("message", {{"message", "Disk full"}, {"title", "Export"}, {"kind", "error"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "Export");
  EXPECT_EQ(full->kind, DialogKind::Error);

  const std::vector<std::pair<json, std::string>> refused = {
      {json::object(), "missing required key message (a string)"},
      {{{"message", "x"}, {"kind", "fatal"}},
       "unknown dialog kind `fatal` (info, warning or error)"},
      {{{"message", "x"}, {"buttons", "Maybe"}},
       "buttons must be Ok, OkCancel, YesNo or {ok, cancel} labels"},
      {{{"message", "x"}, {"buttons", {{"cancel", "No"}}}},
       "buttons must name the ok button's label"},
      {{{"message", "x"}, {"title", 3}}, "title must be a string"},
  };
  // The text is compared whole here, so any rewording of these messages has to be made in the
  // table too.
  for (const auto& [args, text] : refused) {
    const auto d = message_dialog("ask", args);
    ASSERT_FALSE(d) << args;
    EXPECT_EQ(d.error().message, text);
  }
}

TEST(DialogRequests, SaveChoosersReadTheirStartAndFilters) {
  const auto d =
      save_dialog({{"options",
                    {{"title", "Export list"},
                     {"defaultPath", "/media/list.txt"},
                     {"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}}}});
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->title, "Export list");
  EXPECT_EQ(d->default_path, "/media/list.txt");
  // Has to stop the test on failure, because the next line indexes the first filter.
  ASSERT_EQ(d->filters.size(), 1u);
  EXPECT_EQ(d->filters[0].second, (std::vector<std::string>{"txt", "md"}));
  // Options may be left out altogether; the cases below are refused because something present is
  // malformed: options that are no object, a filter without extensions, and an empty extension.
  EXPECT_TRUE(save_dialog(json::object()));
  for (const json& bad :
       {json{{"options", 3}}, json{{"options", {{"filters", {{{"name", "x"}}}}}}},
        json{{"options", {{"filters", {{{"name", "x"}, {"extensions", {""}}}}}}}}})
    EXPECT_FALSE(save_dialog(bad)) << bad;
}

TEST(PageRequests, ARequestIsMadeSentAndReadByItsId) {
  // The length is given because the bytes end in a NUL: built from the literal alone, the string
  // would stop there and hold 9 bytes instead of 10.
  const std::string binary("\x89PNG\r\n\x1a\n\xff\x00", 10);
  test::FakeUpstream upstream([&](const test::RecordedRequest& r) {
    // The target is an address other than this server's, so following the redirect could not
    // produce the 301 expected below.
    if (r.target == "/moved")
      return test::FakeUpstream::response(301, "", "location: http://127.0.0.1:1/elsewhere\r\n");
    if (r.target == "/picture") return test::FakeUpstream::response(200, binary);
    return test::FakeUpstream::response(404, "no such thing", "x-reason: gone\r\n");
  });
  PageRequests requests;
  const auto run = [&](std::string_view name, const json& args) {
    return outcome(requests.command(name, args));
  };
  const auto make = [&](const std::string& path, json extra = json::object()) {
    json config = {{"url", upstream.base_url() + path}};
    // Keys in extra are laid over the url, so each request states only what differs from a plain
    // fetch.
    config.update(extra);
    return run("plugin:http|fetch", {{"clientConfig", config}});
  };

  const json rid =
      make("/missing", {{"method", "POST"}, {"body", "q=1"}, {"headers", {{"X-A", "1"}}}});
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;
  // Nothing goes out before the send.
  EXPECT_TRUE(upstream.requests().empty());
  const json head = run("plugin:http|fetch_send", {{"rid", rid}});
  // An error status from the server is an ordinary answer with a head and a body. The "error: "
  // form is kept for requests that could not be carried out.
  EXPECT_EQ(head["status"], 404) << head;
  EXPECT_EQ(head["statusText"], "Not Found");
  EXPECT_EQ(head["url"], upstream.base_url() + "/missing");
  EXPECT_EQ(head["rid"], rid);
  // Searched for in the dumped list of name and value pairs, so the test does not depend on which
  // other headers are sent or on their order.
  EXPECT_NE(head["headers"].dump().find(R"(["x-reason","gone"])"), std::string::npos) << head;
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].method, "POST");
  EXPECT_EQ(upstream.requests()[0].body, "q=1");
  EXPECT_EQ(upstream.requests()[0].header("x-a"), "1");
  // The id stays valid after the send because the body is still to be read, but it cannot be sent
  // twice.
  EXPECT_EQ(run("plugin:http|fetch_send", {{"rid", rid}}),
            "error: request " + rid.dump() + " was sent already");
  const std::string body = "no such thing";
  EXPECT_EQ(run("plugin:http|fetch_read_body", {{"rid", rid}}),
            json(std::vector<int>(body.begin(), body.end())));
  // Read, the request is gone.
  EXPECT_EQ(run("plugin:http|fetch_read_body", {{"rid", rid}}),
            "error: no request with rid " + rid.dump());

  // A body's bytes arrive as they are, none of them mangled into text.
  const json picture = make("/picture");
  EXPECT_EQ(run("plugin:http|fetch_send", {{"rid", picture}})["status"], 200);
  std::vector<int> bytes;
  // Goes through unsigned char so that 0x89 becomes 137. Where plain char is signed it would
  // become -119 and not match.
  for (unsigned char c : binary) bytes.push_back(c);
  EXPECT_EQ(run("plugin:http|fetch_read_body", {{"rid", picture}}), json(bytes));

  // A redirect is answered, not followed.
  const json moved = make("/moved");
  EXPECT_EQ(run("plugin:http|fetch_send", {{"rid", moved}})["status"], 301);
  // One request each for /missing, /picture and /moved; a followed redirect to this server would
  // have added a fourth.
  EXPECT_EQ(upstream.requests().size(), 3u);

  // A body may be dropped instead of read, and a request before it is sent.
  EXPECT_EQ(run("plugin:http|fetch_cancel_body", {{"rid", moved}}), nullptr);
  EXPECT_EQ(run("plugin:http|fetch_read_body", {{"rid", moved}}),
            "error: no request with rid " + moved.dump());
  // The two refused body calls leave the request in place, which is why fetch_cancel still finds
  // it. After that cancel its id is unknown.
  const json unsent = make("/missing");
  EXPECT_EQ(run("plugin:http|fetch_cancel_body", {{"rid", unsent}}),
            "error: request " + unsent.dump() + " has no body yet");
  EXPECT_EQ(run("plugin:http|fetch_read_body", {{"rid", unsent}}),
            "error: request " + unsent.dump() + " has not been sent");
  EXPECT_EQ(run("plugin:http|fetch_cancel", {{"rid", unsent}}), nullptr);
  EXPECT_EQ(run("plugin:http|fetch_send", {{"rid", unsent}}),
            "error: no request with rid " + unsent.dump());
  // Still three, so the request that was cancelled before its send never reached the server.
  EXPECT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(run("plugin:http|fetch_send", json::object()),
            "error: invalid args `rid` for command `plugin:http|fetch_send`: command "
            "plugin:http|fetch_send missing required key rid");
  EXPECT_EQ(run("plugin:http|fetch_stream", json::object()), "no such command");
}

TEST(PageRequests, OnlyHttpAndHttpsAddressesAreInScope) {
  // The scheme is matched without regard to case, and ports and bracketed IPv6 hosts are accepted.
  for (const std::string url : {"http://example.test:8080/a", "https://10.0.0.2/",
                                "http://[::1]:9/x", "HTTPS://Example.test"})
    EXPECT_TRUE(fetch_scope_allows(url)) << url;
  // Besides other schemes, an http address without a host and a relative path are refused.
  for (const std::string url : {"file:///etc/passwd", "ftp://example.test/", "http://", "http:///x",
                                "/api/images", "javascript:alert(1)", "data:text/plain,x", ""})
    EXPECT_FALSE(fetch_scope_allows(url)) << url;
  PageRequests requests;
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/"}) {
    // The refusal comes from fetch itself, so no id is handed out for such an address. The call
    // below puts the url directly in the arguments and gets the same text.
    EXPECT_EQ(outcome(requests.command("plugin:http|fetch", {{"clientConfig", {{"url", url}}}})),
              "error: fetch: only http and https addresses are fetched");
    EXPECT_EQ(outcome(requests.command("plugin:http|fetch", {{"url", url}})),
              "error: fetch: only http and https addresses are fetched");
  }
}

TEST(PageRequests, ACancelEndsASendThatWaitsForItsAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test::FakeUpstream upstream([&](const test::RecordedRequest&) {
    // Holds the answer back until the promise is set, so the send cannot finish by being answered
    // while the test is cancelling it.
    released.wait();
    return test::FakeUpstream::response(200, "late");
  });
  // The server's one thread is let go before it is stopped, whatever the test's outcome.
  struct ReleasedAtEnd {
    std::promise<void>& promise;
    // Locals are destroyed in reverse order, so this runs before the upstream's destructor. It
    // must stay declared after upstream, or stopping the server would wait on a handler that is
    // still blocked.
    ~ReleasedAtEnd() { promise.set_value(); }
  } let_go{release};
  PageRequests requests;
  const json rid = outcome(requests.command(
      "plugin:http|fetch", {{"clientConfig", {{"url", upstream.base_url() + "/slow"}}}}));
  // std::launch::async forces a thread of its own. A deferred call would not start until get(),
  // and the loop below would wait for a request that is never made.
  auto sent = std::async(std::launch::async, [&] {
    return outcome(requests.command("plugin:http|fetch_send", {{"rid", rid}}));
  });
  // Once the server holds the request (or the send ended without reaching it).
  while (upstream.requests().empty() &&
         sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  // Runs on the test's thread while the send is still inside the same PageRequests object, so
  // command() must not hold a lock across the wait for the server.
  EXPECT_EQ(outcome(requests.command("plugin:http|fetch_cancel", {{"rid", rid}})), nullptr);
  // The server is still held at this point, so the send returns because of the cancel and not
  // because "late" arrived.
  EXPECT_EQ(sent.get(), "error: request " + rid.dump() + " was cancelled");
}

}  // namespace
}  // namespace varnica::shell::commands
