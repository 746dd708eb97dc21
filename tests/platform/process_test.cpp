#include "platform/process.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace varnica::platform {
namespace {

using namespace std::chrono_literals;

ProcessOptions capture_both() {
  ProcessOptions o;
  o.stdout_mode = OutputMode::Capture;
  o.stderr_mode = OutputMode::Capture;
  return o;
}

// True once `pid` is gone or a zombie waiting for init; polls because the kernel delivers
// SIGKILL to a group asynchronously.
bool ends_soon(int pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, name, state;
    if (!(stat >> skip >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, CapturesOutputAndExitStatus) {
  auto r = run_process("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, capture_both());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->succeeded());
  EXPECT_EQ(r->stdout_bytes, "out\n");
  EXPECT_EQ(r->stderr_bytes, "err\n");
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {"a b", "$(echo x)", ";", "'\"", "*", ""};
  std::vector<std::string> printf_args = {"%s|"};
  printf_args.insert(printf_args.end(), args.begin(), args.end());
  auto r = run_process("printf", printf_args, capture_both());  // found on PATH
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->stdout_bytes, "a b|$(echo x)|;|'\"|*||");
}

TEST(Process, StandardInputIsEmptyAndDiscardedOutputIsDropped) {
  auto r = run_process("cat", {}, capture_both());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->stdout_bytes, "");
  auto quiet = run_process("/bin/sh", {"-c", "echo hidden; echo hidden >&2"});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->succeeded());
  EXPECT_EQ(quiet->stdout_bytes + quiet->stderr_bytes, "");
}

TEST(Process, MissingProgramIsAnError) {
  auto r = run_process("varnica-no-such-program", {"x"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("varnica-no-such-program"), std::string::npos);
}

TEST(Process, ChildLeadsItsOwnProcessGroup) {
  auto child = Process::spawn("sleep", {"30"}, {});
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
  ASSERT_TRUE(kill_process_tree(child->pid()));
  EXPECT_EQ(child->wait().exit_code, -1);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  ProcessOptions o = capture_both();
  o.time_limit = 200ms;
  // The shell prints its background child's pid, then waits on it.
  auto r = run_process("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->succeeded());
  const int grandchild = std::stoi(r->stdout_bytes);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Process, KillProcessTreeReachesGrandchildren) {
  test::TempDir dir;
  const auto pid_file = dir / "pid";
  auto child =
      Process::spawn("/bin/sh",
                     {"-c", "sleep 30 & echo $! > " + (dir / "tmp").string() + "; mv " +
                                (dir / "tmp").string() + " " + pid_file.string() + "; wait"},
                     {});
  ASSERT_TRUE(child);
  // The shell reports its child's pid through a file it renames into place.
  for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const int grandchild = std::stoi(dir.read("pid"));
  ASSERT_TRUE(kill_process_tree(child->pid()));
  EXPECT_EQ(child->wait().exit_code, -1);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheWait) {
  auto child = Process::spawn("/bin/sh", {"-c", "sleep 30 & echo started"}, capture_both());
  ASSERT_TRUE(child);
  const int group = child->pid();
  const auto r = child->wait();
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.stdout_bytes, "started\n");
  EXPECT_TRUE(kill_process_tree(group));  // the background sleep is still in the group
}

TEST(Process, DroppingARunningChildKillsIt) {
  int pid = -1;
  {
    auto child = Process::spawn("sleep", {"30"}, {});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, so the pid no longer exists
}

}  // namespace
}  // namespace varnica::platform
