/*
 * Drives the SVP bridge by direct calls, without a socket: requests go in as JSON text, playback
 * reports as structs, and replies, events, snapshot files and the current snapshot slot are
 * compared. The slot, the files and the events have to agree after each filter change, so most
 * checks come in groups. Adding a filter copies the manager's script into a private folder under a
 * new revision, publishes it in the slot and tells the pages; removing it empties the slot but
 * leaves the files. Later tests spoil the folder, the script or the order of steps and check that
 * nothing half-done is published.
 */
#include "playback/svp_bridge.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "playback/svp_bridge_pipe.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

namespace varnica::playback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps an event in two forms: the raw text shows the order of the keys, which the parsed object
// loses because it sorts them, while the parsed form is handier for single fields.
struct Event {
  std::string name;
  std::string raw;  // as sent, keys in their declared order
  json payload;
};

// A bridge over a snapshot root in a temporary folder, recording the events it sends.
struct Bridge {
  // The members are ordered by use: the folder is needed to build the snapshot store, and the
  // mutex and the event list must exist before the bridge whose callback writes to them. The
  // callback keeps a pointer to this object, which therefore has to stay where it is.
  test::TempDir home;
  std::shared_ptr<SvpManagerSnapshotSlot> slot = std::make_shared<SvpManagerSnapshotSlot>();
  std::mutex mutex;
  std::vector<Event> events;
  SvpManagerBridge bridge{std::make_shared<SvpSnapshotStore>(SvpSnapshotStore{home / "snapshots"}),
                          slot,
                          SvpBridgeHost{[this](std::string_view e, std::string p) {
                                          // The same mutex guards the copy made in sent(), so a
                                          // test never reads the list halfway through an
                                          // insertion.
                                          std::lock_guard lock(mutex);
                                          events.push_back({std::string(e), p, json::parse(p)});
                                        },
                                        [] { return std::string("HDMI-1"); }}};

  fs::path root() const { return home / "snapshots"; }
  // Returns a copy, so what a test holds does not change when later requests send more events.
  std::vector<Event> sent() {
    std::lock_guard lock(mutex);
    return events;
  }
  // The answer to one request, parsed; null when there was none.
  json ask(const json& request) {
    // The socket path is not opened; it is only echoed as the input-ipc-server property.
    auto reply = answer_manager_request(request.dump(), bridge, "/run/test/mpvpipe");
    return reply ? json::parse(*reply) : json();
  }
  // The request id is fixed at 1, which is why the exact replies checked through this helper end
  // in "request_id":1.
  json property(const std::string& name) {
    return ask({{"command", {"get_property", name}}, {"request_id", 1}});
  }
  void update(SvpPlaybackUpdate u) { update_svp_manager_playback(bridge, u); }
  // Sorted, because a directory is listed in no particular order. A root that does not exist yet
  // gives an empty list instead of an exception.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A complete report of a playing video. The paused field is left unset on purpose of the default,
// and 24 frames a second makes the rates below easy to follow: 24 * 5 / 2 = 60.
SvpPlaybackUpdate playing(std::string path = "/videos/a.mp4", std::string key = "lib:1:2") {
  SvpPlaybackUpdate u;
  u.enabled = true;
  u.path = std::move(path);
  u.media_key = std::move(key);
  u.width = 1920;
  u.height = 1080;
  u.fps = 24;
  u.duration = 90;
  return u;
}

TEST(SvpBridge, ScriptPathOfTheFilterText) {
  // Up to two fields are cut off from the right at the colons, and the rest is the path. So the
  // drive colon survives in "C:\s\graph.vpy:4:25", but with no numbers behind it the drive colon
  // is itself taken as a separator and just "C" is left. The fourth-last field of "a:b:c:d" stays
  // part of the path for the same reason.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\s\\graph.vpy:4:25", "C:\\s\\graph.vpy"},
      {"C:\\s\\a:b:c:d", "C:\\s\\a:b"},
      {"graph.vpy:4", "graph.vpy"},
      {"graph.vpy", "graph.vpy"},
      {"C:\\s\\graph.vpy", "C"},
      {"/tmp/g.vpy:4:25", "/tmp/g.vpy"},
      {":4", ""},
  };
  for (const auto& [rest, path] : cases) EXPECT_EQ(manager_script_path(rest), path) << rest;
}

TEST(SvpBridge, OutputRateFromTheScript) {
  struct Case {
    std::string script;
    double fps;
    double expected;
  };
  // The result is fps * num / den: 23.976 * 5 / 2 = 59.94. The source rate is returned unchanged
  // when there is no rate block, when den is 0, or when the script is not valid UTF-8, even if a
  // readable rate stands before the bad byte. In the fifth case num:x does not match, so the
  // search goes on to 2/1 and gives 60.
  const Case cases[] = {
      {"smooth = '{rate:{num:5,den:2},algo:13}'", 23.976, 59.94},
      {"rate:{num:5,den:2}", 0, 0},
      {"no rate here", 23.976, 23.976},
      {"rate:{num:5,den:0}", 24, 24},
      {"rate:{num:x,den:2} rate:{num:2,den:1}", 30, 60},  // the first full match counts
      {std::string("rate:{num:2,den:1} \xff"), 30, 30},   // not UTF-8
  };
  for (const auto& c : cases)
    EXPECT_NEAR(estimate_vf_fps(c.script, c.fps), c.expected, 1e-9) << c.script;
}

TEST(SvpBridge, RequestsAndTheirExactReplies) {
  Bridge b;
  // Replies are compared as text, so the order of the keys and the number format count too. Three
  // rules show here: the request id comes back as sent, whatever its type, and as null when
  // absent; a command that is unknown or not a list is answered with success and null; and an
  // error reply has no data key at all.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"command":["client_name"],"request_id":7})",
       R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":7})"},
      {R"({"command":["client_name"]})",
       R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":null})"},
      {R"({"command":["observe_property",1,"pause"],"request_id":"abc"})",
       R"({"data":null,"error":"success","request_id":"abc"})"},
      {R"({"command":["set_property","speed",2],"request_id":{"x":1}})",
       R"({"data":null,"error":"success","request_id":{"x":1}})"},
      {R"({"command":["get_property","duration"],"request_id":3})",
       R"({"error":"property unavailable","request_id":3})"},
      {R"({"command":["get_property","no-such"],"request_id":3})",
       R"({"error":"property unavailable","request_id":3})"},
      {R"({"command":["vf","add","@svp:vapoursynth=/nonexistent/g.vpy:4:25"],"request_id":4})",
       R"({"error":"invalid parameter","request_id":4})"},
      {R"({"command":["vf","remove","@svp"],"request_id":5})",
       R"({"data":null,"error":"success","request_id":5})"},
      {R"({"command":"client_name","request_id":6})",
       R"({"data":null,"error":"success","request_id":6})"},
      {R"([1,2])", R"({"data":null,"error":"success","request_id":null})"},
      {R"({"command":["get_property","mpv-version"],"request_id":8})",
       R"({"data":"mpv v0.41.0","error":"success","request_id":8})"},
      {R"({"command":["get_property","input-ipc-server"],"request_id":8})",
       R"({"data":"/run/test/mpvpipe","error":"success","request_id":8})"},
      {R"({"command":["get_property","display-names"],"request_id":8})",
       R"({"data":["HDMI-1"],"error":"success","request_id":8})"},
      {R"({"command":["get_property","user-data"],"request_id":8})",
       R"({"data":{"osc":{"margins":{"b":0,"l":0,"r":0,"t":0},"visibility":"auto"}},"error":"success","request_id":8})"},
      {R"({"command":["get_property","vf"],"request_id":8})",
       R"({"data":[],"error":"success","request_id":8})"},
      {R"({"command":["get_property","pause"],"request_id":8})",
       R"({"data":true,"error":"success","request_id":8})"},
  };
  // All requests go to the same bridge, so none of them may leave anything behind that alters a
  // later reply.
  for (const auto& [request, reply] : cases) {
    const auto answer = answer_manager_request(request, b.bridge, "/run/test/mpvpipe");
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(*answer, reply) << request;
  }
  // Text that does not parse as JSON gets no reply, unlike valid JSON of the wrong shape such as
  // [1,2] above, which does.
  for (const std::string junk : {"", "hello", "{\"command\":", "\t"}) {
    EXPECT_FALSE(answer_manager_request(junk, b.bridge, "/p")) << junk;
  }
  // Neither the failed add nor the remove without an active filter may tell the pages anything.
  EXPECT_TRUE(b.sent().empty());
  EXPECT_FALSE(b.bridge.playback.filter_active);
}

TEST(SvpBridge, PropertiesFollowThePlaybackReports) {
  Bridge b;
  b.update(playing());
  // The report did not set paused, and the bridge then answers true.
  EXPECT_EQ(b.property("pause")["data"], true);
  EXPECT_EQ(b.property("path")["data"], "/videos/a.mp4");
  EXPECT_EQ(b.property("duration")["data"], 90.0);
  EXPECT_EQ(b.property("container-fps")["data"], 24.0);
  // With no filter active the output rate equals the source rate.
  EXPECT_EQ(b.property("estimated-vf-fps")["data"], 24.0);
  EXPECT_EQ(b.property("video-format")["data"], "h264");
  EXPECT_EQ(b.property("video-codec")["data"], "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10");
  EXPECT_EQ(b.property("video-frame-info")["data"].dump(),
            R"({"interlaced":false,"picture-type":"B","repeat":false,"tff":false})");
  // The helper has parsed the reply, so the keys appear sorted here. Both aspect values are 1920 /
  // 1080, and the display size dw and dh repeats the video size.
  EXPECT_EQ(
      b.property("video-params")["data"].dump(),
      R"({"alpha":"none","aspect":1.7777777777777777,"average-bpp":12,"chroma-location":"mpeg2/4/h264",)"
      R"("colorlevels":"limited","colormatrix":"bt.709","crop-h":1080,"crop-w":1920,"crop-x":0,)"
      R"("crop-y":0,"dh":1080,"dw":1920,"gamma":"bt.1886","h":1080,"light":"display","par":1.0,)"
      R"("pixelformat":"yuv420p","primaries":"bt.709","rotate":0,"sar":1.7777777777777777,)"
      R"("sig-peak":0.0,"stereo-in":"mono","w":1920})");

  auto tall = playing();
  // A height of 0 would make the aspect a division by zero; 1.0 is reported instead.
  tall.height = 0;
  tall.paused = false;
  // JSON has no way to write NaN, so the property comes out as null while the reply is still a
  // success.
  tall.fps = std::nan("");
  b.update(tall);
  const json params = b.property("video-params")["data"];
  EXPECT_EQ(params["aspect"], 1.0);
  EXPECT_EQ(params["sar"], 1.0);
  EXPECT_EQ(b.property("pause")["data"], false);
  EXPECT_TRUE(b.property("container-fps")["data"].is_null());  // not finite

  // Not enabled: no media, and the path and key are forgotten.
  SvpPlaybackUpdate off;
  off.fps = 30;
  b.update(off);
  EXPECT_EQ(b.property("path").dump(), R"({"error":"property unavailable","request_id":1})");
  EXPECT_EQ(b.bridge.playback.media_key, std::nullopt);
  // The rate is taken over even from a report that is not enabled, although the path and the key
  // are dropped.
  EXPECT_EQ(b.bridge.playback.estimated_vf_fps, 30.0);
  EXPECT_TRUE(b.sent().empty());  // updates send nothing of their own
}

TEST(SvpBridge, FilterTransitionsSnapshotCommitAndTellThePages) {
  Bridge b;
  test::LogCapture log;
  b.update(playing("/videos/a.mp4", "first"));
  const std::string script_v1 = "clip = core.svp2.SmoothFps(clip, '{rate:{num:5,den:2}}')\n";
  const fs::path script = b.home.write("manager/graph.vpy", script_v1);
  // Sent again several times below. It names the script by path, so each add reads whatever the
  // file holds at that moment.
  const json add = {{"command", {"vf", "add", "@svp:vapoursynth=" + script.string() + ":4:25"}},
                    {"request_id", 2}};

  EXPECT_EQ(b.ask(add).dump(), R"({"data":null,"error":"success","request_id":2})");
  const std::string first = "graph-1-" + hex_encode(sha256(script_v1)) + ".vpy";
  EXPECT_EQ(b.files(), std::vector<std::string>{first});
  EXPECT_EQ(b.home.read("snapshots/" + first), script_v1);
  // The test did not create this folder; the bridge did, with access for its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(b.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The slot is filled as part of the same request, so the snapshot can be read as soon as the
  // reply is there.
  ASSERT_TRUE(b.slot->get());
  EXPECT_EQ(b.slot->get()->revision, 1u);
  EXPECT_EQ(b.slot->get()->kind, "manager_snapshot");
  EXPECT_EQ(b.slot->get()->snapshot_path, b.root() / first);
  EXPECT_EQ(b.slot->get()->snapshot_sha256, hex_encode(sha256(script_v1)));
  EXPECT_TRUE(
      log.contains("[SVPManager] enabling Manager graph revision 1 from " + script.string()));
  ASSERT_EQ(b.sent().size(), 1u);
  EXPECT_EQ(b.sent()[0].name, "svp-manager-filter-changed");
  // Compared as raw text to pin the order of the keys. The media key is that of the latest
  // playback report.
  EXPECT_EQ(b.sent()[0].raw, R"({"enabled":true,"scriptPath":")" + script.string() +
                                 R"(","graphRevision":1,"mediaKey":"first"})");
  EXPECT_NEAR(b.property("estimated-vf-fps")["data"].get<double>(), 60.0, 1e-9);
  // The 4 and the 25 after the script path turn up as the two frame counts, kept as strings.
  EXPECT_EQ(b.property("vf")["data"].dump(),
            R"([{"label":"svp","name":"vapoursynth","params":{"buffered-frames":"4",)"
            R"("concurrent-frames":"25","file":")" +
                script.string() + R"("}}])");

  // The same bytes again while active: nothing written, nothing sent.
  EXPECT_EQ(b.ask(add)["error"], "success");
  EXPECT_EQ(b.files().size(), 1u);
  EXPECT_EQ(b.sent().size(), 1u);

  // A changed script: the next revision, for the newer media.
  b.update(playing("/videos/b.mp4", "second"));
  // Without a rate block the estimate falls back to the source rate, so the 60 of the first script
  // must give way to 24.
  const std::string script_v2 = "clip = core.svp2.SmoothFps(clip, 'no rate')\n";
  b.home.write("manager/graph.vpy", script_v2);
  EXPECT_EQ(b.ask(add)["error"], "success");
  // The first snapshot stays on disk next to the second; only the slot moves on.
  EXPECT_EQ(b.files().size(), 2u);
  EXPECT_EQ(b.slot->get()->revision, 2u);
  ASSERT_EQ(b.sent().size(), 2u);
  EXPECT_EQ(b.sent()[1].payload["graphRevision"], 2);
  EXPECT_EQ(b.sent()[1].payload["mediaKey"], "second");
  EXPECT_EQ(b.property("estimated-vf-fps")["data"], 24.0);

  // Switched off by the page: one event with the previous key, the snapshot gone.
  SvpPlaybackUpdate off;
  // A report that is not enabled also turns the filter off. The event has to carry the old key, so
  // the key must be read before the report clears it.
  update_svp_manager_playback(b.bridge, off);
  ASSERT_EQ(b.sent().size(), 3u);
  EXPECT_EQ(b.sent()[2].raw,
            R"({"enabled":false,"scriptPath":null,"graphRevision":null,"mediaKey":"second"})");
  EXPECT_FALSE(b.slot->get());
  EXPECT_EQ(b.property("path")["error"], "property unavailable");
  EXPECT_EQ(b.property("vf")["data"], json::array());
  EXPECT_TRUE(log.contains("[SVPManager] disabling interpolation filter"));
  // Off again, from the page and from the pipe: nothing more.
  update_svp_manager_playback(b.bridge, off);
  // Here "del" works like "remove" further down. With the filter already off, either is a success
  // that sends nothing.
  EXPECT_EQ(b.ask({{"command", {"vf", "del", "@svp"}}})["error"], "success");
  EXPECT_EQ(b.sent().size(), 3u);

  // The same script after a disable is a new revision; files stay.
  EXPECT_EQ(b.ask(add)["error"], "success");
  EXPECT_EQ(b.slot->get()->revision, 3u);
  // The bytes equal those of revision 2, but the revision is part of the file name, so a third
  // file appears.
  EXPECT_EQ(b.files().size(), 3u);
  EXPECT_EQ(b.ask({{"command", {"vf", "remove", "@svp"}}})["error"], "success");
  EXPECT_EQ(b.ask({{"command", {"vf", "remove", "@svp"}}})["error"], "success");
  // Three events so far, one for the new add and one for the first remove make five; the second
  // remove found nothing to turn off.
  ASSERT_EQ(b.sent().size(), 5u);
  EXPECT_EQ(b.sent()[4].payload["enabled"], false);
}

TEST(SvpBridge, PauseRequestsAreSentEveryTime) {
  Bridge b;
  b.update(playing("/videos/a.mp4", "k"));
  // Two equal requests in a row show that repeats are passed on and not dropped. The text "yes" is
  // not a boolean and counts as false.
  for (const json& value : {json(true), json(true), json("yes")}) {
    EXPECT_EQ(b.ask({{"command", {"set_property", "pause", value}}, {"request_id", 1}})["error"],
              "success");
  }
  const auto sent = b.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].name, "svp-manager-set-paused");
  EXPECT_EQ(sent[0].raw, R"({"paused":true,"mediaKey":"k"})");
  EXPECT_EQ(sent[1].raw, R"({"paused":true,"mediaKey":"k"})");
  EXPECT_EQ(sent[2].raw, R"({"paused":false,"mediaKey":"k"})");
  // The bridge takes over the requested value itself; no playback report has come in since the one
  // at the start.
  EXPECT_EQ(b.property("pause")["data"], false);
}

// Looks the account up by name and falls back to a fixed id on a system without it. The value is
// copied out at once, as the record belongs to the C library.
uid_t nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// A snapshot root must be a real folder, owned by this user and closed to others. Each case breaks
// one of these conditions and leaves the rest intact, so a refusal can be traced to that one
// condition.
TEST(SvpBridge, RootsThatAreNotPrivateFoldersAreRefused) {
  const std::string script_bytes = "clip = 1\n";
  struct Case {
    std::string what;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& root, const fs::path&) { std::ofstream(root) << "x"; }},
      {"a link to a folder",
       [](const fs::path& root, const fs::path& elsewhere) {
         // The target of the link is itself private, so the link is the only thing wrong. It also
         // shows whether anything was written through the link.
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, root);
       }},
      {"a folder others may enter",
       [](const fs::path& root, const fs::path&) {
         // The mode is set in a second step because the process's umask has a say in the mode of a
         // newly created folder.
         fs::create_directory(root);
         ::chmod(root.c_str(), 0755);
       }},
      {"another user's folder",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0700);
         // Giving a folder away takes root rights. The group id of -1 leaves the group as it is.
         ASSERT_EQ(::chown(root.c_str(), nobody_uid(), static_cast<gid_t>(-1)), 0);
       }},
  };
  for (const auto& c : cases) {
    Bridge b;
    c.make(b.root(), b.home / "elsewhere");
    const fs::path script = b.home.write("g.vpy", script_bytes);
    // Called directly to see the exact reason; over the pipe the same failure is reported as a
    // bare "error".
    auto prepared = prepare_manager_snapshot(b.bridge.snapshots, script);
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_EQ(prepared.error().message, "snapshot root is not a private directory") << c.what;
    EXPECT_EQ(b.ask({{"command",
                      {"vf", "add", "@svp:vapoursynth=" + script.string() + ":4:25"}}})["error"],
              "error")
        << c.what;
    // The folder exists in the link case alone, and there it must still be empty.
    EXPECT_TRUE(!fs::exists(b.home / "elsewhere") || fs::is_empty(b.home / "elsewhere")) << c.what;
    EXPECT_FALSE(b.slot->get()) << c.what;
    EXPECT_TRUE(b.sent().empty()) << c.what;
    // No revision was used up: once the root is sound the first snapshot is revision 1.
    fs::remove_all(b.root());
    // Removing the root took away the link and not its target, so the bridge can now create a
    // proper folder. Revision 1 shows that the root is checked before a number is handed out.
    auto later = prepare_manager_snapshot(b.bridge.snapshots, script);
    ASSERT_TRUE(later) << c.what << ": " << later.error().message;
    EXPECT_EQ(later->snapshot.revision, 1u) << c.what;
  }
}

TEST(SvpBridge, FailedWritesAndOversizedScripts) {
  Bridge b;
  const std::string bytes = "clip = 2\n";
  const fs::path script = b.home.write("g.vpy", bytes);
  // A folder where the first snapshot file should go makes its rename fail.
  fs::create_directories(b.root() / ("graph-1-" + hex_encode(sha256(bytes)) + ".vpy"));
  ::chmod(b.root().c_str(), 0700);
  const std::string filter = "@svp:vapoursynth=" + script.string() + ":4:25";
  // The file system's own message is not passed on: a failure inside the bridge reaches the caller
  // as "error".
  EXPECT_EQ(enable_manager_graph(filter, b.bridge).error().message, "error");
  // The one entry left is the folder that was put in the way.
  EXPECT_EQ(b.files().size(), 1u);  // the temporary file is gone
  EXPECT_FALSE(b.slot->get());
  // The second try succeeds with the obstacle still there, because the new revision gives the file
  // another name, graph-2 instead of graph-1.
  ASSERT_TRUE(enable_manager_graph(filter, b.bridge));
  EXPECT_EQ(b.slot->get()->revision, 2u);  // revision 1 was used up

  // One byte over the limit, the smallest script that has to be refused.
  const fs::path big = b.home.write("big.vpy", std::string(kMaxManagerScriptBytes + 1, '#'));
  EXPECT_FALSE(prepare_manager_snapshot(b.bridge.snapshots, big));
  EXPECT_EQ(
      b.ask({{"command", {"vf", "add", "@svp:vapoursynth=" + big.string() + ":4:25"}}})["error"],
      "error");
  // The refused script did not disturb the snapshot that was already active.
  EXPECT_EQ(b.slot->get()->revision, 2u);
  EXPECT_EQ(b.ask({{"command",
                    {"vf", "add", "@svp:vapoursynth=" + b.root().string() + ":4:25"}}})["error"],
            "invalid parameter");  // a folder is not a script

  // An overtaken preparation cannot be committed.
  const fs::path other = b.home.write("other.vpy", "clip = 3\n");
  // Preparing and committing are separate steps, so another preparation can slip in between them.
  const auto older = prepare_manager_snapshot(b.bridge.snapshots, other);
  ASSERT_TRUE(older);
  b.home.write("other.vpy", "clip = 4\n");
  // This newer preparation replaces the pending one. Committing the older snapshot now would
  // publish a script that has since been superseded, so it fails.
  ASSERT_TRUE(prepare_manager_snapshot(b.bridge.snapshots, other));
  EXPECT_EQ(commit_manager_snapshot(b.bridge.snapshots, older->snapshot).error().message,
            "snapshot revision was not prepared");
}

}  // namespace
}  // namespace varnica::playback
