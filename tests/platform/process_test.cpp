#include "platform/process.hpp"

#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <fcntl.h>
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
  // Long enough for the shell to print the pid first on a loaded machine.
  o.time_limit = 2s;
  // The shell prints its background child's pid, then waits on it.
  auto r = run_process("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->succeeded());
  const int grandchild = std::stoi(r->stdout_bytes);
  EXPECT_TRUE(test::process_ends(grandchild));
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
  EXPECT_TRUE(test::process_ends(grandchild));
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheWait) {
  auto child = Process::spawn("/bin/sh", {"-c", "sleep 30 & echo started"}, capture_both());
  ASSERT_TRUE(child);
  const int group = child->pid();
  const auto r = child->wait();
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.stdout_bytes, "started\n");
  // The background sleep still holds the group; the reaped leader's id is no longer ours
  // to pass to kill_process_tree.
  EXPECT_FALSE(kill_process_tree(group));
  EXPECT_EQ(::kill(-group, SIGKILL), 0);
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

TEST(Process, WorkingFolderAndEnvironmentReachTheChild) {
  test::TempDir dir;
  ProcessOptions o = capture_both();
  o.working_dir = dir.path();
  o.environment = {{"VARNICA_PROBE", "first"}, {"HOME", "/nowhere"}, {"VARNICA_PROBE", "last"}};
  auto r = run_process("/bin/sh", {"-c", "pwd; echo $VARNICA_PROBE $HOME; echo ${PATH:+path}"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, std::filesystem::canonical(dir.path()).string() +
                                 "\nlast /nowhere\npath\n");  // the rest is inherited

  o.working_dir = dir / "missing";
  auto missing = run_process("/bin/sh", {"-c", "true"}, o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
}

// The child runs in the program's memory until its exec: its folder change, its default
// signal handlers and its standard streams must stay its own.
TEST(Process, WhatTheChildSetsUpStaysInTheChild) {
  test::TempDir dir;
  struct sigaction ours {};
  ours.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ours, &previous), 0);
  const auto folder = std::filesystem::current_path();
  const int stdout_flags = ::fcntl(1, F_GETFD);

  ProcessOptions o = capture_both();
  o.working_dir = dir.path();
  auto r = run_process("/bin/sh", {"-c", "pwd; exit 3"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_bytes, std::filesystem::canonical(dir.path()).string() + "\n");

  EXPECT_EQ(std::filesystem::current_path(), folder);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, &now), 0);
  EXPECT_EQ(now.sa_handler, ours.sa_handler);
  EXPECT_EQ(::fcntl(1, F_GETFD), stdout_flags);
}

TEST(Process, NoDescriptorOfOursBeyondTheStandardThreeReachesTheChild) {
  // As a listening socket of a library that sets no close-on-exec flag would be.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  const std::string fd = std::to_string(inheritable);
  auto r = run_process("/bin/sh", {"-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo open; "
                                         "else echo closed; fi"},
                       capture_both());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "closed\n");
  EXPECT_EQ(::fcntl(inheritable, F_GETFD), 0);  // ours is left as it was
  ::close(inheritable);
}

TEST(Process, CappedCaptureKeepsTheStartAndDrainsTheRest) {
  ProcessOptions o = capture_both();
  o.max_output_bytes = 100;
  // 1 MiB on each stream: a child blocked on a full pipe would never finish.
  auto r =
      run_process("/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a | tee /dev/stderr"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->stdout_bytes, std::string(100, 'a'));
  EXPECT_EQ(r->stderr_bytes, std::string(100, 'a'));
}

TEST(Process, EndingTheGroupOnExitTakesTheLeftovers) {
  ProcessOptions o = capture_both();
  o.end_group_on_exit = true;
  auto r = run_process("/bin/sh", {"-c", "sleep 30 & echo $!"}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->succeeded());
  EXPECT_TRUE(test::process_ends(std::stoi(r->stdout_bytes)));
}

TEST(Process, AnExitedChildStaysOursUntilReaped) {
  ProcessOptions o;
  o.stdout_mode = OutputMode::Pipe;
  auto child = Process::spawn("/bin/sh", {"-c", "echo hello; exit 4"}, o);
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  ASSERT_GE(out, 0);
  EXPECT_EQ(child->take_stdout(), -1);
  std::string text;
  char buf[64];
  for (ssize_t got; (got = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, got);
  ::close(out);
  EXPECT_EQ(text, "hello\n");
  for (int i = 0; i < 500 && !child->has_exited(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(child->has_exited());
  EXPECT_TRUE(kill_process_tree(child->pid()));  // a zombie's group id is still ours
  const int pid = child->pid();
  EXPECT_EQ(child->wait().exit_code, 4);
  EXPECT_FALSE(kill_process_tree(pid));  // reaped: the id may belong to anyone now
  EXPECT_FALSE(kill_process_tree(::getpid()));
}

TEST(Process, WaitingForExitEndsWithTheFirstChildToEnd) {
  auto slow = Process::spawn("sleep", {"30"}, {});
  auto quick = Process::spawn("sleep", {"0.1"}, {});
  ASSERT_TRUE(slow && quick);
  const Process* both[] = {&*slow, &*quick};
  const auto start = std::chrono::steady_clock::now();
  while (!quick->has_exited() && std::chrono::steady_clock::now() - start < 20s) {
    wait_for_exit(both, 30s);
  }
  EXPECT_TRUE(quick->has_exited());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // An ended child answers at once; a limit ends the wait for one still running.
  const auto again = std::chrono::steady_clock::now();
  wait_for_exit(both, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  const Process* running[] = {&*slow};
  wait_for_exit(running, 50ms);
  EXPECT_FALSE(slow->has_exited());
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  std::optional<Process> child;
  std::thread([&] {
    if (auto c = Process::spawn("sleep", {"30"}, {})) child = std::move(*c);
  }).join();
  // The long-lived spawner thread started it, so the end of the asking thread sent no signal.
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->has_exited());
}

// The child dies with the program, even when the program is killed without a chance to
// clean up. The death test re-runs this test in a fresh process, which finds the pid file's
// path in the environment it inherits.
TEST(ProcessDeathTest, ChildDiesWithTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kPidFileVar = "VARNICA_TEST_CHILD_PID_FILE";
  std::optional<test::TempDir> dir;
  if (!std::getenv(kPidFileVar)) {
    dir.emplace();
    ::setenv(kPidFileVar, (*dir / "pid").c_str(), 1);
  }
  const std::string pid_file = std::getenv(kPidFileVar);
  EXPECT_EXIT(
      {
        auto child = Process::spawn("sleep", {"30"}, {});
        std::ofstream(pid_file) << (child ? child->pid() : -1);
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv(kPidFileVar);
  const int pid = std::stoi(dir->read("pid"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_ends(pid));
}

}  // namespace
}  // namespace varnica::platform
