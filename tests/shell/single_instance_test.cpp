/*
 * Checks how launches of the program find each other through a folder that holds a socket. claim()
 * has three outcomes: an error, an instance that now owns the folder, or null when the launch was
 * handed to a running instance and should end. Handed-over launches arrive on the listening
 * thread, so Received collects them under a mutex. Most tests call claim() with a folder of their
 * own; one also speaks the socket's protocol by hand from a forked child, so that it can act as
 * another user.
 */
#include "shell/single_instance.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Runs handed-over launches at once, on the listening thread.
void run_now(std::function<void()> task) {
  task();
}

// Collects what the instance hands over. The handler keeps a pointer to this object, so each test
// declares it before the claim and it outlives the instance.
struct Received {
  std::mutex mutex;
  std::vector<Launch> launches;
  SingleInstance::Handler handler() {
    return [this](Launch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
    };
  }
};

TEST(SingleInstance, LaterLaunchHandsItsArgumentsToTheRunningInstance) {
  TempDir runtime;
  const SingleInstance::Options options{runtime / "varnica", std::chrono::milliseconds(2000)};
  Received received;
  auto first = SingleInstance::claim({{}, "/"}, run_now, received.handler(), options);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_NE(*first, nullptr);

  struct stat st {};
  ASSERT_EQ(::stat((runtime / "varnica").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A space, an empty argument and non-ASCII bytes must all arrive as they were sent, which
  // splitting on spaces or dropping empty parts would spoil.
  const Launch second{{"--svp", "/videos/a clip.mp4", "", "caf\xc3\xa9"}, "/home/someone"};
  auto handed = SingleInstance::claim(second, run_now, received.handler(), options);
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_EQ(*handed, nullptr);  // this launch should now end

  // Nothing waits here: the handler must have run by the time the second claim returns. The lock
  // is declared after `first`, so it is released before the instance is destroyed.
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].args, second.args);
  EXPECT_EQ(received.launches[0].working_dir, second.working_dir);
}

TEST(SingleInstance, EndedInstanceFreesTheLockForTheNextLaunch) {
  TempDir runtime;
  const SingleInstance::Options options{runtime / "varnica", std::chrono::milliseconds(2000)};
  Received received;
  { auto first = SingleInstance::claim({}, run_now, received.handler(), options); }
  // A stale socket file from a crashed instance does not stand in the way either.
  std::ofstream(runtime / "varnica/instance.sock") << "stale";
  auto next = SingleInstance::claim({}, run_now, received.handler(), options);
  ASSERT_TRUE(next) << next.error().message;
  // Null would mean that this launch was handed to an instance that has already ended.
  EXPECT_NE(*next, nullptr);
}

// What a launch of the user `uid` hears from the instance at `socket` when it hands over
// `message`: the reply, or "" for none.
std::string hand_over_as(uid_t uid, gid_t gid, const fs::path& socket, std::string_view message) {
  // The child is a separate process and cannot set a variable of the test, so the reply comes back
  // through a pipe.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string reply;
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!::write(fd, message.data(), message.size());
        ::shutdown(fd, SHUT_WR);
        char buf[64];
        // The write side was shut down first, so the instance sees the end of the message while
        // the reply can still come back.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
      } else {
        // A text of its own keeps a failed connection apart from "", which means connected but not
        // answered.
        reply = "connect failed";
      }
    } else {
      reply = "setuid failed";
    }
    (void)!::write(out[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its copy of the write end; otherwise the read below would never see the
  // end of the pipe after the child exits.
  std::string reply;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return reply;
}

TEST(SingleInstance, ALaunchOfAnotherUserIsNotHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir runtime;
  // A folder and socket others can reach, as a careless VARNICA or XDG setting could give.
  fs::permissions(runtime.path(), fs::perms(0755));
  const SingleInstance::Options options{runtime / "varnica", std::chrono::milliseconds(2000)};
  Received received;
  auto first = SingleInstance::claim({{}, "/"}, run_now, received.handler(), options);
  ASSERT_TRUE(first) << first.error().message;
  // Opened up only after the claim, which makes the folder 0700. The other user can now connect,
  // so the expected "" shows that the instance turned the launch away, not the file system.
  fs::permissions(runtime / "varnica", fs::perms(0755));
  fs::permissions(runtime / "varnica" / "instance.sock", fs::perms(0777));

  // Three fields, each ended by a NUL: the 16-character header, the working folder "/" and one
  // argument. That is 17 + 2 + 6 = 25 bytes, given explicitly because a C string would stop at the
  // first NUL.
  const std::string launch = std::string("varnica-launch-1\0/\0--svp\0", 25);
  EXPECT_EQ(
      hand_over_as(nobody->pw_uid, nobody->pw_gid, runtime / "varnica" / "instance.sock", launch),
      "");
  // This user's launch is still served.
  EXPECT_EQ(hand_over_as(::getuid(), ::getgid(), runtime / "varnica" / "instance.sock", launch),
            "ok");
  std::lock_guard lock(received.mutex);
  // Two launches were sent and one arrived, so the refused one never reached the handler.
  ASSERT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"--svp"});
}

TEST(SingleInstance, RefusesAFolderOthersCanWrite) {
  TempDir runtime;
  // Made before the claim, so claim() meets a folder that already exists with the wrong
  // permissions and must refuse it.
  fs::create_directory(runtime / "varnica");
  fs::permissions(runtime / "varnica", fs::perms::all);
  Received received;
  auto claimed = SingleInstance::claim({}, run_now, received.handler(),
                                       {runtime / "varnica", std::chrono::milliseconds(100)});
  EXPECT_FALSE(claimed);
}

TEST(SingleInstance, OnlyExactlyOneDisablesIt) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},    {std::nullopt, false}, {"", false},   {"true", false},
      {"yes", false}, {"01", false},         {" 1", false}, {"1 ", false},
  };
  for (const auto& [value, disabled] : cases) {
    ScopedEnv env("VARNICA_DISABLE_SINGLE_INSTANCE", value);
    EXPECT_EQ(single_instance_disabled(), disabled) << value.value_or("(unset)");
  }
}

TEST(SingleInstance, DefaultFolderIsInTheRuntimeFolder) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(default_instance_dir(), fs::path("/run/user/1000/varnica"));
}

}  // namespace
}  // namespace varnica::shell
