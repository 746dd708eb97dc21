/*
 * Turns a path into a Unix socket address, claims the path, binds and listens there, and gives the
 * descriptor to a listener object. A socket file outlives the process that bound it, so the claim
 * step connects to it to tell a live server from a leftover. The listener remembers the device and
 * inode of the file it made, and its destructor removes the path only while both still match.
 */
#include "platform/local_socket.hpp"

#include "core/errno_text.hpp"
#include "platform/unique_fd.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnica::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kListenBacklog = 16;

// The text must leave room for its terminating zero, so with Linux's 108-byte sun_path the longest
// accepted path has 107 bytes.
Result<sockaddr_un> local_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) {
    return Error::io("The socket path is empty or too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Clears the way for a new server at `path`: nothing there, or a socket left by a server that
// has ended (it refuses connections), which is removed.
Result<void> claim_socket_path(const fs::path& path, const sockaddr_un& addr) {
  // lstat looks at the name itself, so a symbolic link here is refused even when it leads to a
  // socket.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return Error::io("Cannot read " + path.string() + ": " + errno_text(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Error::io(path.string() + " exists and is not a socket");
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.fd < 0) return Error::io("Cannot make a socket: " + errno_text(errno));
  if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return Error::io("Another process already serves " + path.string());
  }
  // Only a refused connection shows that nobody listens. After another error, such as missing
  // permission, a server may still be running, so its file stays.
  if (errno != ECONNREFUSED) {
    return Error::io("Cannot reach " + path.string() + ": " + errno_text(errno));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::io("Cannot remove the stale socket " + path.string() + ": " + errno_text(errno));
  }
  return ok();
}

}  // namespace

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return Error::io("Cannot read the peer's credentials: " + errno_text(errno));
  }
  // The kernel gives pid 0 for a peer that this process's pid namespace cannot see.
  if (cred.pid <= 0) return Error::io("The peer's process is unknown");
  return PeerCredentials{static_cast<std::uint32_t>(cred.pid),
                         static_cast<std::uint32_t>(cred.uid)};
}

Result<std::unique_ptr<LocalSocketListener>> LocalSocketListener::listen(const fs::path& path) {
  const auto addr = VARNICA_TRY(local_address(path));
  VARNICA_TRY_VOID(claim_socket_path(path, addr));
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return Error::io("Cannot make a socket: " + errno_text(errno));
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::io("Cannot listen on " + path.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  // Until listen() runs, clients are refused, so none connects before the mode is 0600.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      ::listen(sock.fd, kListenBacklog) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return Error::io("Cannot listen on " + path.string() + ": " + errno_text(err));
  }
  return std::unique_ptr<LocalSocketListener>(
      new LocalSocketListener(sock.release(), path, st.st_dev, st.st_ino));
}

LocalSocketListener::~LocalSocketListener() {
  ::close(fd_);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace varnica::platform
