/*
 * Runs setup_app against a headless shell and checks what start-up leaves behind: the registered
 * state, the filled asset scope, the log file, the tray menu and the SVP pipe. The fixture points
 * the configuration, data and runtime folders into one temporary home and picks a free port, so a
 * run does not depend on the user's own files. The second test covers the errors that make
 * setup_app give up.
 */
#include "app/setup.hpp"

#include "app/state.hpp"
#include "playback/svp_bridge.hpp"
#include "playback/svp_snapshot.hpp"
#include "shell/headless_shell.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

class Setup : public ::testing::Test {
 protected:
  // Must stay the first member: the members below build their paths from it as they are
  // initialised, in order of declaration.
  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
  ScopedEnv data{"VARNICA_PORTABLE_DATA", (home / "data").string()};
  ScopedEnv port{"VARNICA_PORT", std::to_string(test::free_loopback_port())};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (home / "run").string()};
  // With no socket path given, the bridge has to choose its own place under XDG_RUNTIME_DIR, which
  // the first test looks for.
  ScopedEnv svp_pipe{"VARNICA_SVP_IPC_SOCKET", std::nullopt};
  std::shared_ptr<playback::SvpSnapshotStore> svp =
      std::make_shared<playback::SvpSnapshotStore>(playback::SvpSnapshotStore{home / "svp"});

  shell::HeadlessShell::Options shell_options(std::vector<std::string> windows) {
    shell::HeadlessShell::Options options;
    options.windows = std::move(windows);
    options.log_dir = home / "logs";
    options.runtime = {2, 4};
    return options;
  }
};

TEST_F(Setup, RegistersTheStateFillsTheScopeAndBuildsTheTray) {
  shell::HeadlessShell shell(shell_options({"main"}));
  ASSERT_TRUE(setup_app(shell, svp));

  const auto state = shell.state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->data_dir(), home / "data");
  // Compares pointers: state and shell must share one scope object, or folders granted through the
  // state would not reach the shell.
  EXPECT_EQ(state->asset_scope.get(), shell.shared_asset_scope());
  EXPECT_EQ(state->svp_snapshot, svp);
  ASSERT_NE(shell.state<shell::QuitFlag>(), nullptr);
  EXPECT_FALSE(shell.state<shell::QuitFlag>()->value);
  EXPECT_TRUE(fs::exists(home / "logs/varnica.log"));

  const auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Varnica");
  ASSERT_EQ(tray->menu.size(), 4u);
  const std::pair<std::string, std::string> items[] = {
      {"open", "Open Varnica"}, {"browser", "Open in Browser"}, {"", ""}, {"quit", "Quit"}};
  // The separator is an ordinary entry with empty id and label, so it takes a place in the count
  // of four.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tray->menu[i].id, items[i].first);
    EXPECT_EQ(tray->menu[i].label, items[i].second);
    EXPECT_TRUE(tray->menu[i].enabled);
  }
  EXPECT_TRUE(tray->menu[2].is_separator());

  // The SVP bridge: registered for its command, held by the state, its pipe in the private
  // runtime folder.
  const auto bridge = shell.state<playback::SvpManagerBridge>();
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(state->svp_bridge.get(), bridge);
  const fs::path pipe = home / "run" / "varnica" / "mpvpipe";
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The pipe may appear only after setup_app has returned, hence the polling with a limit of one
  // minute.
  while (!fs::exists(fs::symlink_status(pipe)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fs::status(pipe).type(), fs::file_type::socket) << pipe;
  // An exact match: any permission bit for group or others on the folder fails the test.
  EXPECT_EQ(fs::status(pipe.parent_path()).permissions(), fs::perms::owner_all);
}

TEST_F(Setup, FailuresThatEndStartUp) {
  {
    // The block ends this shell before the next one is made.
    shell::HeadlessShell shell(shell_options({}));
    auto done = setup_app(shell, svp);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "The application declares no window labelled \"main\"");
  }
  TempDir bad;
  bad.write("settings.json", "[]");
  // Replaces the fixture's data folder for the rest of this test, so that setup_app meets a
  // settings file holding an array.
  ScopedEnv bad_data("VARNICA_PORTABLE_DATA", bad.path().string());
  shell::HeadlessShell shell(shell_options({"main"}));
  auto done = setup_app(shell, svp);
  ASSERT_FALSE(done);
  // The cause reported by the settings code is kept behind a prefix naming the step that failed.
  EXPECT_EQ(done.error().message,
            "Failed to initialize app state: settings.json is not a JSON object");
}

}  // namespace
}  // namespace varnica::app
