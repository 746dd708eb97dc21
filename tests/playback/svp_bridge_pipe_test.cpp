/*
 * Runs the SVP bridge's socket server and talks to it from outside. The main test starts the
 * application, reports a playing video over IPC and then runs the embedded Python client, which
 * writes what it saw to a JSON file; the checks compare that file with the snapshot folder, the
 * emitted events and the log. Real processes are needed because the server decides by process and
 * by user whom it answers. The playback report has to come before the client, whose property
 * answers and output rate derive from it. The second test covers two ways in which the server
 * cannot start.
 */
#include "playback/svp_bridge_pipe.hpp"

#include "app/setup.hpp"
#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "platform/local_socket.hpp"
#include "platform/process.hpp"
#include "shell/headless_shell.hpp"
#include "shell/ipc_dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace varnica::playback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::ScopedEnv;
using test::TempDir;

// SVP Manager's side of the pipe, as separate processes of Debian's Python: one controller
// with several connections, a competing process, a process of another user and a process that
// comes after the controller has gone. What each saw goes to the output file as JSON.
constexpr const char* kManagerClient = R"PY(
import json, os, socket, sys, time

spec = json.load(open(sys.argv[1]))
path = spec["socket"]
DEADLINE = 30

def connect():
    end = time.monotonic() + DEADLINE
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            s.settimeout(DEADLINE)
            return s
        except OSError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.05)

class Conn:
    def __init__(self):
        self.s = connect()
        self.buf = b""
    def send(self, data):
        try:
            self.s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a refused connection; reading tells
    def line(self):
        """The next reply line, or None when the server closed the connection."""
        while b"\n" not in self.buf:
            try:
                chunk = self.s.recv(65536)
            except ConnectionResetError:  # closed with our request unread
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()
    def ask(self, request):
        self.send(json.dumps(request).encode() + b"\n")
        return self.line()

CLIENT_NAME = b'{"command":["client_name"],"request_id":7}\n'

def in_child(work):
    """Runs work() in a new process; gives what it printed."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = work()
        except Exception as e:
            out = "failed: %r" % (e,)
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    data = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        data += chunk
    os.waitpid(pid, 0)
    return json.loads(data)

def refused_once():
    c = Conn()
    c.send(CLIENT_NAME)
    return "closed without reply" if c.line() is None else "answered"

def as_nobody():
    os.setgroups([])
    os.setgid(spec["nobody_gid"])
    os.setuid(spec["nobody_uid"])
    return refused_once()

def admitted_eventually():
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        c = Conn()
        c.send(CLIENT_NAME)
        reply = c.line()
        if reply is not None:
            return reply
        time.sleep(0.05)
    return "never admitted"

out = {}
a = Conn()
a.send(CLIENT_NAME)
out["client_name"] = a.line()
a.send(b"hello there\n\n{\"command\":\n")
a.send(b'{"command":["get_property","path"],"request_id":1}\r\n')
out["after_junk"] = a.line()
out["properties"] = {}
for name in ["pause", "path", "duration", "container-fps", "video-params", "vf", "input-ipc-server"]:
    out["properties"][name] = json.loads(a.ask({"command": ["get_property", name], "request_id": name}))
out["vf_add"] = a.ask({"command": ["vf", "add", "@svp:vapoursynth=%s:4:25" % spec["script"]], "request_id": 9})
out["after_add"] = {}
for name in ["vf", "estimated-vf-fps"]:
    out["after_add"][name] = json.loads(a.ask({"command": ["get_property", name], "request_id": 10}))

a2 = Conn()
out["second_connection"] = a2.ask({"command": ["client_name"], "request_id": 8})
out["competitor"] = in_child(refused_once)

long_line = Conn()
long_line.send(b"x" * (1024 * 1024 + 1) + b"\n")
out["long_line"] = long_line.line()
bad_utf8 = Conn()
bad_utf8.send(b'{"command":["client_name"],"request_id":"\xff"}\n')
out["bad_utf8"] = bad_utf8.line()
out["still_served"] = a.ask({"command": ["client_name"], "request_id": 11})

a.s.close()
a2.s.close()
long_line.s.close()
bad_utf8.s.close()
out["successor"] = in_child(admitted_eventually)
out["other_user"] = in_child(as_nobody)
json.dump(out, open(sys.argv[2], "w"))
)PY";

// Turns the callback style of the dispatcher into a plain call: it blocks on the future until the
// answer is there. The callback may therefore refer to the local promise, which lives until the
// answer has been taken.
shell::IpcAnswer ipc(shell::Shell& shell, std::string_view name, json args) {
  std::promise<shell::IpcAnswer> answer;
  EXPECT_TRUE(shell::dispatch_ipc_command(shell, name, {std::move(args), false},
                                          [&](shell::IpcAnswer a) { answer.set_value(a); }));
  return answer.get_future().get();
}

// Gives each test its own folders, port and socket path, passed to the application through
// environment variables. The order of the members matters: the folders come first because the
// later initialisers build their values from them, and everything is in place before a test body
// starts the application.
class SvpBridgePipe : public ::testing::Test {
 protected:
  TempDir home;
  TempDir pipe_dir;  // reachable by another user, so that the server's own check is what refuses
  ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
  ScopedEnv data{"VARNICA_PORTABLE_DATA", (home / "data").string()};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (home / "run").string()};
  ScopedEnv port{"VARNICA_PORT", std::to_string(test::free_loopback_port())};
  // The socket lies outside home, so that just this folder has to be opened to the other user and
  // not the configuration and data.
  const fs::path socket = pipe_dir / "mpvpipe";
  ScopedEnv pipe{"VARNICA_SVP_IPC_SOCKET", socket.string()};
  // The snapshot root is inside home but does not exist yet; the test reads the files that the
  // bridge has put there.
  std::shared_ptr<SvpSnapshotStore> svp =
      std::make_shared<SvpSnapshotStore>(SvpSnapshotStore{home / "snapshots"});

  // Reads the fixture's home folder, so the logs of each test land in its own temporary folder.
  shell::HeadlessShell::Options shell_options() {
    shell::HeadlessShell::Options options;
    options.windows = {"main"};
    options.log_dir = home / "logs";
    options.runtime = {2, 4};
    return options;
  }
};

TEST_F(SvpBridgePipe, ManagerClientsThroughTheRealServer) {
  test::LogCapture log;
  shell::HeadlessShell shell(shell_options());
  ASSERT_TRUE(app::setup_app(shell, svp));
  const auto state = shell.state<app::AppState>();
  // The bridge can be reached through the application state and through the shell. Both must give
  // the same object, or reports from the page and requests from the pipe would work on different
  // states.
  ASSERT_NE(state->svp_bridge.get(), nullptr);
  EXPECT_EQ(shell.state<SvpManagerBridge>(), state->svp_bridge.get());
  // Opened to everyone only once the server has set its own mode, which would undo ours.
  ASSERT_TRUE(eventually([&] {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
  })) << "the pipe never appeared at "
      << socket;
  ::chmod(pipe_dir.path().c_str(), 0711);
  ::chmod(socket.c_str(), 0666);

  // Goes the way the page's own reports go, through the command dispatcher. The values come back
  // later as mpv properties: width 1920 as w in video-params, for example, and the path as path.
  // No paused field is given, so the bridge answers with its default.
  const auto updated = ipc(shell, "update_svp_manager_playback",
                           {{"update",
                             {{"enabled", true},
                              {"path", "/videos/clip.mp4"},
                              {"width", 1920},
                              {"height", 1080},
                              {"fps", 23.976},
                              {"duration", 90},
                              {"mediaKey", "local:1:2"}}}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_TRUE(updated.value.is_null());

  // The rate block makes the output rate 5/2 of the source rate: 23.976 * 5 / 2 = 59.94, the
  // number checked further down.
  const std::string graph =
      "import vapoursynth as vs\nsmooth = '{rate:{num:5,den:2},algo:13}'\nclip.set_output()\n";
  // The file name contains a space, so the filter argument has to be taken as a whole and not
  // split into words.
  const fs::path script = home.write("manager/stand-in graph.vpy", graph);
  // The client forks a child that switches to these ids before it connects. Changing to another
  // user takes root rights, so the test has to run with them.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  home.write("client.py", kManagerClient);
  home.write("spec.json", json{{"socket", socket.string()},
                               {"script", script.string()},
                               {"nobody_uid", nobody->pw_uid},
                               {"nobody_gid", nobody->pw_gid}}
                              .dump());
  platform::ProcessOptions options;
  // Both streams are kept so that a Python traceback appears in the failure message below.
  options.stdout_mode = platform::OutputMode::Capture;
  options.stderr_mode = platform::OutputMode::Capture;
  // The client gives each connect and each read 30 seconds of its own; this limit bounds the run
  // as a whole.
  options.time_limit = std::chrono::minutes(3);
  auto run = platform::run_process(
      "/usr/bin/python3",
      {(home / "client.py").string(), (home / "spec.json").string(), (home / "out.json").string()},
      options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->succeeded()) << run->stdout_bytes << run->stderr_bytes;
  const json out = json::parse(home.read("out.json"));

  EXPECT_EQ(out["client_name"],
            R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":7})");
  // Before this request the client sent a line of plain text, an empty line and a broken JSON
  // object. None of them produced a reply, otherwise the next line read would not carry request id
  // 1. The request itself ended in a carriage return and a newline, which is accepted too.
  EXPECT_EQ(out["after_junk"], R"({"data":"/videos/clip.mp4","error":"success","request_id":1})");
  const json& p = out["properties"];
  // Nothing was said about pausing, and the bridge then reports a paused player.
  EXPECT_EQ(p["pause"]["data"], true);
  EXPECT_EQ(p["path"]["data"], "/videos/clip.mp4");
  EXPECT_EQ(p["duration"]["data"], 90.0);
  EXPECT_EQ(p["container-fps"]["data"], 23.976);
  EXPECT_EQ(p["video-params"]["data"]["w"], 1920);
  EXPECT_EQ(p["video-params"]["data"]["dh"], 1080);
  // The client read this before it added the filter; after_add holds the same property afterwards.
  EXPECT_EQ(p["vf"]["data"], json::array());
  EXPECT_EQ(p["input-ipc-server"]["data"], socket.string());
  // Request ids need not be numbers: the client used the property's name, and it comes back
  // unchanged.
  EXPECT_EQ(p["pause"]["request_id"], "pause");

  EXPECT_EQ(out["vf_add"], R"({"data":null,"error":"success","request_id":9})");
  // The filter list names the script that the manager passed in, not the private copy in the
  // snapshot folder.
  EXPECT_EQ(out["after_add"]["vf"]["data"][0]["params"]["file"], script.string());
  EXPECT_NEAR(out["after_add"]["estimated-vf-fps"]["data"].get<double>(), 59.94, 1e-9);
  // A snapshot's name joins the revision and the SHA-256 of its bytes in hex, so both can be
  // checked from the name alone.
  const std::string name = "graph-1-" + hex_encode(sha256(graph)) + ".vpy";
  EXPECT_EQ(home.read("snapshots/" + name), graph);
  // The slot is what the rest of the application reads. It must describe the very file found on
  // disk: same path, same hash, revision 1.
  const auto committed = state->svp_manager_snapshot->get();
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->kind, "manager_snapshot");
  EXPECT_EQ(committed->revision, 1u);
  EXPECT_EQ(committed->snapshot_path, home / "snapshots" / name);
  EXPECT_EQ(committed->snapshot_sha256, hex_encode(sha256(graph)));
  std::vector<shell::EmittedEvent> changes;
  // The shell records events of other kinds as well, so they are filtered by name before counting.
  for (const auto& e : shell.emitted())
    if (e.event == "svp-manager-filter-changed") changes.push_back(e);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload_json, R"({"enabled":true,"scriptPath":")" + script.string() +
                                         R"(","graphRevision":1,"mediaKey":"local:1:2"})");

  // A further connection from the process that already controls the bridge is admitted next to the
  // first.
  EXPECT_EQ(out["second_connection"],
            R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":8})");
  // This attempt came from a forked child while the parent still held its connections. The bar is
  // on the process, not on the number of connections: the same user and the same request were
  // answered a moment before.
  EXPECT_EQ(out["competitor"], "closed without reply");
  // A line of 1024 * 1024 + 1 bytes costs the sender its connection instead of being answered or
  // skipped, and so does a line that is not valid UTF-8. Compare the short junk lines above, after
  // which the connection went on.
  EXPECT_TRUE(out["long_line"].is_null());
  EXPECT_TRUE(out["bad_utf8"].is_null());
  // Closing those two connections left the first one of the same process working.
  EXPECT_EQ(out["still_served"],
            R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":11})");
  // The controller closed its four connections before it forked this child, so the child inherited
  // no open end of them. The server needs a moment to notice, which is why the child keeps
  // reconnecting until it gets a reply.
  EXPECT_EQ(out["successor"],
            R"({"data":{"name":"mpv","version":"0.41.0"},"error":"success","request_id":7})");
  // By now no controller is connected, so the refusal is due to the user alone; the log line with
  // the numeric user id confirms it.
  EXPECT_EQ(out["other_user"], "closed without reply");
  EXPECT_TRUE(log.contains("[SVPManager] rejecting competing controller process "));
  EXPECT_TRUE(log.contains("[SVPManager] rejecting connection of another user " +
                           std::to_string(nobody->pw_uid)));
}

TEST_F(SvpBridgePipe, ALiveServerAtThePathLeavesTheBridgeUnavailable) {
  test::LogCapture log;
  // Holds the path for the whole test, as a second running copy of the program would.
  auto other = platform::LocalSocketListener::listen(socket);
  ASSERT_TRUE(other);
  Runtime runtime({1, 2});
  // The host callbacks are left empty, since no request gets as far as the bridge here.
  auto bridge = std::make_shared<SvpManagerBridge>(svp, std::make_shared<SvpManagerSnapshotSlot>(),
                                                   SvpBridgeHost{});
  // Started detached, so nothing comes back to the test: the log is the one place where the
  // outcome can be seen.
  boost::asio::co_spawn(runtime.io(), run_svp_pipe_server(bridge, socket, runtime.blocking()),
                        boost::asio::detached);
  // Takes an error in place of a path, the case in which no place for the socket could be found.
  // The server reports it in the same form as a failed listen.
  boost::asio::co_spawn(
      runtime.io(), run_svp_pipe_server(bridge, Error::io("no runtime folder"), runtime.blocking()),
      boost::asio::detached);
  const std::string busy =
      "[SVPManager] bridge unavailable: Another process already serves " + socket.string();
  // The two coroutines finish in no fixed order, so the wait asks for both messages together.
  ASSERT_TRUE(eventually([&] {
    return log.contains(busy) && log.contains("[SVPManager] bridge unavailable: no runtime folder");
  }));
  EXPECT_EQ(log.count(busy), 1u);
  // Looks at the directory entry itself without following or opening it. A bridge that cleared the
  // path before listening would have removed the live server's socket.
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));  // the other server's socket stays
}

}  // namespace
}  // namespace varnica::playback
