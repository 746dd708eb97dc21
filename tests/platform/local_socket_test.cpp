/*
 * Exercises a listening Unix socket bound to a path, with the test process acting as both server
 * and client. Plain socket calls play the other side, so the listener is judged by what the file
 * system and a connecting client see. Much of it concerns who owns the path: a live server keeps
 * it, a dead socket gives way, and other files stay untouched.
 */
#include "platform/local_socket.hpp"

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace varnica::platform {
namespace {

namespace fs = std::filesystem;

// The address starts zeroed and the copy stops one byte short of sun_path, so the path is always
// terminated. Paths must fit in that space to name the intended file.
sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A failed connection yields an empty UniqueFd, so callers check for fd >= 0 to learn whether
// somebody is listening.
UniqueFd connect_to(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = address_of(path);
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return UniqueFd();
  return fd;
}

TEST(LocalSocket, ServesAPrivateSocketAndNamesItsPeer) {
  test::TempDir dir;
  const fs::path path = dir / "mpvpipe";
  auto listener = LocalSocketListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message;
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  UniqueFd client = connect_to(path);
  ASSERT_GE(client.fd, 0);
  // The kernel queues the finished connection for a listening socket, so connecting first and
  // accepting afterwards works in a single thread.
  UniqueFd served(::accept4((*listener)->fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(served.fd, 0);
  auto peer = peer_credentials(served.fd);
  ASSERT_TRUE(peer) << peer.error().message;
  // Both ends belong to this process, so the peer's pid and uid are our own.
  EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(peer->uid, ::getuid());

  listener->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));  // removed with the listener
  EXPECT_FALSE(peer_credentials(-1));
}

TEST(LocalSocket, LiveServersKeepThePathStaleSocketsAreReplaced) {
  test::TempDir dir;
  const fs::path path = dir / "mpvpipe";
  auto first = LocalSocketListener::listen(path);
  ASSERT_TRUE(first);
  auto second = LocalSocketListener::listen(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Another process already serves " + path.string());
  EXPECT_GE(connect_to(path).fd, 0);  // the first still answers

  // A socket whose server ended without removing it.
  const fs::path stale = dir / "stale";
  {
    // Binding creates the socket file, and closing the descriptor does not remove it. After this
    // block the path exists but nothing answers there.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address_of(stale);
    ASSERT_EQ(::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  auto replaced = LocalSocketListener::listen(stale);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_GE(connect_to(stale).fd, 0);

  // Something that is not a socket is never removed.
  const fs::path file = dir.write("plain", "keep me");
  auto refused = LocalSocketListener::listen(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, file.string() + " exists and is not a socket");
  EXPECT_EQ(dir.read("plain"), "keep me");

  // A listener whose name was taken over leaves the newcomer's file alone.
  fs::remove(path);
  // Removing the name freed the path while first stayed open, so the same path now leads to a
  // different socket file. Resetting first must notice that and not delete it, or the last
  // connection would fail.
  auto newcomer = LocalSocketListener::listen(path);
  ASSERT_TRUE(newcomer);
  first->reset();
  EXPECT_GE(connect_to(path).fd, 0);
}

}  // namespace
}  // namespace varnica::platform
