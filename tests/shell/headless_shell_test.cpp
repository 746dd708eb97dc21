/*
 * Runs a shell without a display and checks the folder grants that decide which asset paths are
 * allowed. Three tests drive run() to its end: setup receives the shell, may post callbacks or
 * request an exit, and the return value is the exit code, 0 after a signal and 1 after a setup
 * error. The others call the window, state, tray and scope functions directly, with no loop.
 */
#include "shell/headless_shell.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace varnica::shell {
namespace {

HeadlessShell::Options small_shell() {
  HeadlessShell::Options options;
  options.windows = {std::string(kMainWindowLabel)};
  options.log_dir = "/nonexistent-logs";
  options.runtime = {1, 1};
  return options;
}

TEST(HeadlessShell, SetupThenLoopUntilExitWithItsCode) {
  HeadlessShell shell(small_shell());
  std::vector<std::string> order;
  const int code = shell.run([&](Shell& s) -> Result<void> {
    order.push_back("setup");
    // Queued before the exit request below, this callback is still expected to run, although
    // exit(7) is called before setup returns.
    s.post([&] { order.push_back("posted"); });
    s.exit(7);
    return ok();
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "posted"}));
}

TEST(HeadlessShell, TerminationSignalEndsTheLoopWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    HeadlessShell shell(small_shell());
    const int code = shell.run([&](Shell&) -> Result<void> {
      // Raised inside setup, so the shell must have taken over the signal by then; its default
      // action would end the test process.
      std::raise(sig);
      return ok();
    });
    EXPECT_EQ(code, 0) << sig;
  }
}

TEST(HeadlessShell, SetupErrorEndsWithOneWithoutRunningTheLoop) {
  HeadlessShell shell(small_shell());
  bool posted_ran = false;
  const int code = shell.run([&](Shell& s) -> Result<void> {
    s.post([&] { posted_ran = true; });
    return Error::other("Failed to initialize app state: boom");
  });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(posted_ran);
}

TEST(HeadlessShell, WindowsStatesAndTray) {
  HeadlessShell shell(small_shell());
  ASSERT_NE(shell.get_window("main"), nullptr);
  EXPECT_EQ(shell.get_window("main")->label(), "main");
  EXPECT_EQ(shell.get_window("other"), nullptr);

  EXPECT_EQ(shell.state<int>(), nullptr);
  EXPECT_TRUE(shell.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(shell.manage(std::make_shared<int>(2)));  // one per type, the first stays
  EXPECT_EQ(*shell.state<int>(), 1);

  EXPECT_FALSE(shell.tray());
  ASSERT_TRUE(shell.set_tray({"Varnica", {{"quit", "Quit", true}}, nullptr}));
  EXPECT_EQ(shell.tray()->menu.at(0).label, "Quit");
}

TEST(AssetScope, RecursiveAndFlatGrants) {
  AssetScope scope;
  EXPECT_FALSE(scope.is_allowed("/media/a.png"));
  ASSERT_TRUE(scope.allow_directory("/media/photos/", true));
  ASSERT_TRUE(scope.allow_directory("/media/flat", false));
  EXPECT_FALSE(scope.allow_directory("relative/folder", true));
  EXPECT_FALSE(scope.allow_directory("", true));

  EXPECT_TRUE(scope.is_allowed("/media/photos"));
  EXPECT_TRUE(scope.is_allowed("/media/photos/2024/x/a.png"));
  // A plain text prefix test would accept this sibling folder.
  EXPECT_FALSE(scope.is_allowed("/media/photos-other/a.png"));
  // Begins with the granted folder as text, but resolves to /media/secret.txt outside it.
  EXPECT_FALSE(scope.is_allowed("/media/photos/../secret.txt"));
  EXPECT_TRUE(scope.is_allowed("/media/flat/a.png"));
  EXPECT_FALSE(scope.is_allowed("/media/flat/sub/a.png"));
  EXPECT_FALSE(scope.is_allowed("media/photos/a.png"));
}

}  // namespace
}  // namespace varnica::shell
