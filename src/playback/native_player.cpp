/*
 * Runs mpv for the page: start creates a session and a thread whose run checks the path, spawns
 * mpv, connects to its socket, loads the file and then reads messages until the connection ends.
 * on_message passes replies to a waiting set_property and events to the shared playback state.
 * stop interrupts that thread and joins it, so it must not be called from there. The player's
 * mutex guards which session is current, the session's mutex its process and socket; where both
 * are held, the player's is taken first.
 */
#include "playback/native_player.hpp"

#include "core/log.hpp"
#include "platform/process.hpp"
#include "playback/direct_file.hpp"
#include "playback/watched_path.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnica::playback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPlayerTarget = "varnica_lib::native_video::player";
constexpr const char* kNotPlaying = "no native video is playing";
constexpr std::chrono::milliseconds kSocketRetry{20};

// A connected stream socket to `path`, or -1.
int connect_player_socket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// mpv reads one JSON message per line. send may take only part of it, so the loop continues from
// `sent`; MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would
// end the program.
bool send_line(int fd, const json& message) {
  const std::string line = message.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<fs::path> native_video_file(const db::LibraryRegistry& libraries,
                                   const DirectFileRegistry& direct_files, bool family_locked,
                                   const std::string& path) {
  std::error_code ec;
  fs::path file = fs::canonical(path, ec);
  if (ec || !direct_files.serves(file)) {
    // The window's page is the local user, under the family lock like any other viewer.
    auto checked =
        validate_watched_path(libraries, services::Viewer::of("127.0.0.1", family_locked), path);
    if (!checked) return Error::other(checked.error().message());
    file = std::move(*checked);
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error::other("Path is not a regular file");
  return file;
}

// Shared by the player, its thread and running set_property calls through shared_ptr, so it
// outlives a stop while someone still waits on it.
struct NativePlayer::Session {
  explicit Session(std::uint64_t g, fs::path socket)
      : generation(g), socket_path(std::move(socket)) {}
  const std::uint64_t generation;
  const fs::path socket_path;
  std::thread thread;
  bool first_frame_seen = false;  // the player's thread alone

  std::mutex mutex;  // over the members below; sends to mpv are made under it
  std::condition_variable replied;
  platform::Process process;
  int fd = -1;
  bool stopping = false;
  bool ended = false;
  std::int64_t next_request = 1;
  std::map<std::int64_t, json> replies;
};

NativePlayer::NativePlayer(std::shared_ptr<NativeVideoState> state, NativePlayerOptions options,
                           PathCheck check, Listener listener)
    : state_(std::move(state)),
      options_(std::move(options)),
      check_(std::move(check)),
      listener_(std::move(listener)) {}

NativePlayer::~NativePlayer() {
  shut_down();
}

void NativePlayer::start(std::uint64_t generation, std::string path, double position,
                         std::uint64_t window_id) {
  stop();
  const fs::path socket =
      options_.socket_dir / fmt::format("mpv-{}-{}.sock", ::getpid(), generation);
  auto session = std::make_shared<Session>(generation, socket);
  // Held from the closed_ check until current_ is set: shut_down either makes this start fail or
  // finds the session to stop. The failure path calls the listener on the caller's thread with
  // this lock held, so the listener must not call back into the player.
  std::lock_guard lock(mutex_);
  if (closed_) {
    fail(*session, "the program is shutting down");
    return;
  }
  log_info(kPlayerTarget, fmt::format("[NativeVideo] starting mpv for generation {}", generation));
  session->thread = std::thread([this, session, path = std::move(path), position, window_id] {
    run(session, path, position, window_id);
  });
  current_ = std::move(session);
}

bool NativePlayer::stop(std::optional<std::uint64_t> generation) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    if (!current_ || (generation && current_->generation != *generation)) return false;
    // Taking the session out under the lock means only one of several concurrent stops joins its
    // thread, and the join happens without blocking the other members.
    session = std::move(current_);
  }
  {
    std::lock_guard lock(session->mutex);
    session->stopping = true;
    // Shutting down wakes the recv in run, which then closes the descriptor itself. Closing it
    // here would free the number while that thread still uses it.
    if (session->fd >= 0) ::shutdown(session->fd, SHUT_RDWR);
    session->process.terminate();
  }
  session->replied.notify_all();
  if (session->thread.joinable()) session->thread.join();
  std::error_code ignored;
  fs::remove(session->socket_path, ignored);
  log_info(kPlayerTarget,
           fmt::format("[NativeVideo] stopped mpv of generation {}", session->generation));
  return true;
}

void NativePlayer::shut_down() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  stop();
}

Result<void> NativePlayer::set_property(std::string_view name, const json& value) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    session = current_;
  }
  if (!session) return Error::other(kNotPlaying);
  std::unique_lock lock(session->mutex);
  if (session->fd < 0 || session->ended || session->stopping) return Error::other(kNotPlaying);
  const std::int64_t id = session->next_request++;
  if (!send_line(session->fd, {{"command", {"set_property", name, value}}, {"request_id", id}}))
    return Error::other(kNotPlaying);
  // The wait releases the session's mutex so that on_message can store the reply. Each caller
  // looks for its own id, since a notification wakes all of them.
  session->replied.wait_for(lock, options_.reply_limit, [&] {
    return session->replies.contains(id) || session->ended || session->stopping;
  });
  const auto reply = session->replies.find(id);
  if (reply == session->replies.end()) {
    if (session->ended || session->stopping) return Error::other(kNotPlaying);
    return Error::other(fmt::format("mpv did not answer setting {}", name));
  }
  const std::string error = reply->second.value("error", std::string());
  session->replies.erase(reply);
  if (error != "success") return Error::other(fmt::format("mpv refused {}: {}", name, error));
  return ok();
}

// Where it finds `stopping` set it returns without a report, because stop does the cleanup; other
// ends go through fail.
void NativePlayer::run(const std::shared_ptr<Session>& session, std::string path, double position,
                       std::uint64_t window_id) {
  Session& s = *session;
  const auto file = check_(path);
  if (!file) return fail(s, "the path is no library or direct media file: " + file.error().message);

  // mpv waits idle for the file until we are connected, so its first frame cannot pass
  // unseen; it ends once the file has ended (kept open at its last frame) or failed to load.
  std::vector<std::string> args = {"--no-config",
                                   "--idle=once",
                                   "--keep-open=yes",
                                   "--force-window=yes",
                                   "--no-terminal",
                                   "--no-osc",
                                   "--no-input-default-bindings",
                                   "--input-vo-keyboard=no",
                                   fmt::format("--wid={}", window_id),
                                   "--input-ipc-server=" + s.socket_path.string()};
  if (position > 0) args.push_back(fmt::format("--start={}", position));
  std::error_code ignored;
  // The name can repeat when a process id is reused with the same generation, so a leftover file
  // is removed first; finding none is no error.
  fs::remove(s.socket_path, ignored);
  std::string spawn_error;
  {
    // Checking and spawning under one lock leaves no gap: stop either sets `stopping` first, and
    // nothing is spawned, or finds the process to terminate.
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    auto spawned = platform::Process::spawn(options_.program, args, {});
    if (spawned)
      s.process = std::move(*spawned);
    else
      spawn_error = spawned.error().message;
  }
  // fail() takes the session's mutex itself.
  if (!spawn_error.empty()) return fail(s, spawn_error);

  const auto deadline = std::chrono::steady_clock::now() + options_.socket_limit;
  int fd = -1;
  for (;;) {
    bool exited = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.stopping) return;
      exited = s.process.has_exited();
    }
    if (exited) return fail(s, "mpv ended before it opened its socket");
    fd = connect_player_socket(s.socket_path);
    if (fd >= 0) break;
    if (std::chrono::steady_clock::now() > deadline)
      return fail(s,
                  fmt::format("mpv opened no socket within {} ms", options_.socket_limit.count()));
    std::this_thread::sleep_for(kSocketRetry);
  }
  {
    std::lock_guard lock(s.mutex);
    // A stop since the last check saw fd at -1 and could not shut this socket down, so it is
    // closed here.
    if (s.stopping) {
      ::close(fd);
      return;
    }
    s.fd = fd;
    // These numbers identify the observers, not requests; without a request_id mpv answers with 0,
    // which on_message drops. Holding the lock until loadfile is sent keeps a set_property from
    // getting ahead of it.
    int id = 0;
    for (const char* property : {"time-pos", "duration", "pause"})
      send_line(fd, {{"command", {"observe_property", ++id, property}}});
    send_line(fd, {{"command", {"loadfile", file->string()}}});
  }

  // One recv may bring half a message or several, so an unfinished line waits here: after
  // `{"a":1}`, a newline and `{"b"`, the first object is handled and `{"b"` is kept.
  std::string pending;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const json message = json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (message.is_object()) on_message(s, message);
    }
  }
  bool stopping = false;
  {
    // Clearing and closing under the lock keeps stop and set_property from using a descriptor
    // number that may already belong to something else. `stopping` is copied because fail takes
    // this mutex itself.
    std::lock_guard lock(s.mutex);
    s.ended = true;
    stopping = s.stopping;
    s.fd = -1;
    ::close(fd);
  }
  s.replied.notify_all();
  if (!stopping) fail(s, "mpv ended");
}

void NativePlayer::on_message(Session& s, const json& message) {
  if (const auto id = message.find("request_id"); id != message.end() && id->is_number_integer()) {
    if (id->get<std::int64_t>() > 0) {
      std::lock_guard lock(s.mutex);
      s.replies[id->get<std::int64_t>()] = message;
    }
    s.replied.notify_all();
    return;
  }
  const std::string event = message.value("event", std::string());
  // mpv sends this event after seeks too, so only the first one counts as the first frame.
  if (event == "playback-restart" && !s.first_frame_seen) {
    s.first_frame_seen = true;
    const auto answer = state_->first_frame(s.generation);
    if (!answer.is_null()) listener_(answer);
    return;
  }
  if (event != "property-change") return;
  const std::string name = message.value("name", std::string());
  // mpv gives no data, or null, while a property is unavailable; neither changes the state, so the
  // last known value stays.
  const auto data = message.find("data");
  if (data == message.end()) return;
  if (data->is_number() && (name == "time-pos" || name == "duration")) {
    const double value = data->get<double>();
    (void)state_->update_playback(s.generation, [&](NativePlayback& p) {
      (name == "duration" ? p.duration : p.position) = value;
    });
  } else if (data->is_boolean() && name == "pause") {
    (void)state_->update_playback(s.generation,
                                  [&](NativePlayback& p) { p.paused = data->get<bool>(); });
  }
}

// Callers must not hold the session's mutex, which is taken here. A session that is current stays
// in current_, so a later stop still joins its thread. A null answer from the state is not
// reported.
void NativePlayer::fail(Session& s, std::string_view why) {
  log_warn(kPlayerTarget,
           fmt::format("[NativeVideo] renderer failed for generation {}: {}", s.generation, why));
  {
    std::lock_guard lock(s.mutex);
    s.process.terminate();
  }
  std::error_code ignored;
  fs::remove(s.socket_path, ignored);
  const auto answer = state_->renderer_failed(s.generation);
  if (!answer.is_null()) listener_(answer);
}

}  // namespace varnica::playback
