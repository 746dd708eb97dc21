// A local stream socket served at a path, our stand-in for a named pipe that one server owns:
// the first server to listen at the path keeps it, a later one is refused while the first
// still answers, and each client's process and user are read from the connection.
// Functions are thread-safe; a listener is used by one thread at a time.
#pragma once
#include "core/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace varnica::platform {

// Who is at the other end of a connected local socket, as the kernel recorded it when the
// connection was made.
struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
};

// The process and user of the peer of the connected local socket `fd`.
Result<PeerCredentials> peer_credentials(int fd);

class LocalSocketListener {
 public:
  // Listens at `path`, a socket file of mode 0600. A socket file there that still accepts
  // connections belongs to a live server: refused ("Address already in use"). One that no
  // longer answers is left from an ended server and is replaced. Any other kind of file there
  // is left alone and refused.
  static Result<std::unique_ptr<LocalSocketListener>> listen(const std::filesystem::path& path);

  // Stops listening and removes the socket file, unless something else has taken its name.
  ~LocalSocketListener();
  LocalSocketListener(const LocalSocketListener&) = delete;
  LocalSocketListener& operator=(const LocalSocketListener&) = delete;

  // The listening descriptor; the listener keeps it.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  LocalSocketListener(int fd, std::filesystem::path path, dev_t device, ino_t inode)
      : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

  int fd_;
  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace varnica::platform
