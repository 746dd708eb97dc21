/*
 * Lets one process per instance folder run and passes later launches to it. A file lock decides
 * who is first; the winner listens on a Unix socket beside the lock, while a loser sends its
 * folder and arguments there and waits for "ok". The winner's thread takes one connection at a
 * time, checks the peer's user, decodes the message and gives the handler call to the dispatcher.
 * The lock is held from before the socket is made until after it is removed, which is what makes
 * replacing a leftover socket file sound.
 */
#include "shell/single_instance.hpp"

#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "platform/local_socket.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "varnica_lib::shell::single_instance";
constexpr std::string_view kMagic = "varnica-launch-1";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::chrono::milliseconds kRetryPause{20};
// Applies to each single send or receive, not to the whole exchange.
constexpr int kIoTimeoutSeconds = 5;

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs room for its closing NUL: with the 108-byte sun_path of Linux, 107 bytes fit
  // and 108 are refused.
  if (text.size() >= sizeof(addr.sun_path)) {
    return Error::io("The instance socket path is too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

void set_io_timeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE,
    // which would by default end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; nothing when it sends too much or fails.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so exactly `limit` bytes are accepted and the buffer can pass the
    // limit by at most one chunk of 4096 bytes.
    if (data.size() > limit) return std::nullopt;
  }
}

// The message: the magic, the working folder and each argument, every part ended by a NUL
// byte (none of them can hold one).
std::string encode(const Launch& launch) {
  std::string out(kMagic);
  out += '\0';
  out += launch.working_dir.string();
  out += '\0';
  for (const auto& arg : launch.args) {
    out += arg;
    out += '\0';
  }
  return out;
}

// Reverses encode. For one argument "a.mkv" the parts are the magic, the folder and "a.mkv", so
// args gets everything from index 2 on; a launch without arguments has just two parts. A last part
// without its NUL means the message was cut short, and the whole of it is refused.
std::optional<Launch> decode(std::string_view data) {
  std::vector<std::string> parts;
  while (!data.empty()) {
    const std::size_t end = data.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    parts.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  if (parts.size() < 2 || parts[0] != kMagic) return std::nullopt;
  Launch launch;
  launch.working_dir = parts[1];
  launch.args.assign(parts.begin() + 2, parts.end());
  return launch;
}

// The timeout bounds the wait for a listener, not the exchange that follows. A missing socket file
// or a refused connection is retried every 20 ms until the deadline, each time with a new socket;
// other connect errors fail at once.
Result<void> hand_over(const fs::path& socket_path, const Launch& self,
                       std::chrono::milliseconds timeout) {
  const auto addr = VARNICA_TRY(socket_address(socket_path));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return Error::io("Cannot make a socket: " + errno_text(errno));
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      set_io_timeouts(sock.fd);
      // Closing the sending side marks the end of the message. Without it the other instance would
      // keep reading until its receive timeout and then drop the launch.
      if (!send_all(sock.fd, encode(self)) || ::shutdown(sock.fd, SHUT_WR) != 0) {
        return Error::io("Cannot send this launch to the running instance: " + errno_text(errno));
      }
      // The reply ends when the other side closes the connection. A refused or malformed launch is
      // closed without an answer, so the reply is not "ok" and this becomes an error.
      const auto reply = read_to_end(sock.fd, 16);
      if (reply && *reply == "ok") return ok();
      return Error::io("The running instance did not acknowledge this launch");
    }
    // The running instance may hold the lock but not listen yet.
    if ((errno != ENOENT && errno != ECONNREFUSED) ||
        std::chrono::steady_clock::now() >= deadline) {
      return Error::io("Another instance is running but cannot be reached: " + errno_text(errno));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

Result<void> ensure_instance_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  // The last folder is made by mkdir so that it starts with mode 0700; one that already exists is
  // accepted here and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::io("Cannot create the instance folder " + dir.string() + ": " +
                     errno_text(errno));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test even
  // when it points to a good folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    return Error::io("Cannot read the instance folder " + dir.string() + ": " + errno_text(errno));
  }
  // 022 covers the write bits of group and others: 0755 & 022 is 0 and passes, while 0775 & 022 is
  // 020 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    return Error::io("The instance folder " + dir.string() + " is not private to this user");
  }
  return ok();
}

fs::path default_instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return fs::path(runtime) / "varnica";
  }
  // The temporary folder can be shared between users, so the user id keeps their folders apart, as
  // in "varnica-1000".
  return fs::temp_directory_path() / ("varnica-" + std::to_string(::getuid()));
}

bool single_instance_disabled() {
  const char* value = std::getenv("VARNICA_DISABLE_SINGLE_INSTANCE");
  return value && std::string_view(value) == "1";
}

// Success has two forms: an object means this process is the instance and must keep it alive,
// while a null pointer means the launch was handed over and the caller should not go on as an
// instance.
Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const Launch& self,
                                                              Dispatcher dispatch, Handler handler,
                                                              Options options) {
  VARNICA_TRY_VOID(ensure_instance_dir(options.dir));
  const fs::path lock_path = options.dir / "instance.lock";
  const fs::path socket_path = options.dir / "instance.sock";

  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return Error::io("Cannot open " + lock_path.string() + ": " + errno_text(errno));
  // The kernel drops this lock when its descriptor is closed, even after a crash, so the lock file
  // may stay on disk without blocking the next start.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return Error::io("Cannot lock " + lock_path.string() + ": " + errno_text(errno));
    }
    VARNICA_TRY_VOID(hand_over(socket_path, self, options.handover_timeout));
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  ::unlink(socket_path.c_str());
  const auto addr = VARNICA_TRY(socket_address(socket_path));
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0 ||
      ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd, 16) != 0) {
    return Error::io("Cannot listen on " + socket_path.string() + ": " + errno_text(errno));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(
      lock.release(), listener.release(), socket_path, std::move(dispatch), std::move(handler)));
}

// The thread starts inside this list and uses the other members at once. Members are initialised
// in the order the class declares them, not the order written here, so thread_ has to be declared
// after everything accept_loop reads.
SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path,
                               Dispatcher dispatch, Handler handler)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      socket_path_(std::move(socket_path)),
      dispatch_(std::move(dispatch)),
      handler_(std::move(handler)),
      thread_([this] { accept_loop(); }) {}

// The flag is set before the wake-up so that the loop sees a wanted stop. The thread is joined
// before its descriptor is closed, as the number could otherwise be reused under it. The lock goes
// last: released earlier, it would let a new instance bind its socket, which the unlink here would
// then delete.
SingleInstance::~SingleInstance() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept()
  thread_.join();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

void SingleInstance::accept_loop() {
  while (!stopping_) {
    platform::UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) {
      // These concern one call or one connection, so listening goes on; any other error ends the
      // thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (!stopping_)
        log_warn(kLogTarget, "[SingleInstance] Stopped listening: " + errno_text(errno));
      return;
    }
    // The socket's folder is private, but a launch of another user must never steer this
    // instance, wherever the folder was put and whatever its mode became.
    const auto peer = platform::peer_credentials(conn.fd);
    if (!peer || peer->uid != ::getuid()) {
      log_warn(kLogTarget, peer ? "[SingleInstance] Refused a launch of another user " +
                                      std::to_string(peer->uid)
                                : "[SingleInstance] Refused a launch whose user is unknown");
      continue;
    }
    // Connections are served one after another, so a silent peer would otherwise hold up later
    // launches without end.
    set_io_timeouts(conn.fd);
    const auto data = read_to_end(conn.fd, kMaxMessage);
    auto launch = data ? decode(*data) : std::nullopt;
    if (!launch) {
      log_warn(kLogTarget, "[SingleInstance] Ignored a malformed message from a later launch");
      continue;
    }
    // The handler is copied because later launches need it too, while the launch is moved into its
    // task.
    dispatch_([handler = handler_, launch = std::move(*launch)]() mutable {
      handler(std::move(launch));
    });
    // Sent after the dispatch, so a launcher that reads "ok" knows its launch was passed on. It
    // does not report how the handler fared, and a failed send changes nothing here.
    send_all(conn.fd, "ok");
  }
}

}  // namespace varnica::shell
