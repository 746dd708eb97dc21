// The native player's own failures, without a window: a player that ends before it opens its
// socket, and one that never opens it, both turn the generation into the page's player.
#include "playback/native_player.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace varnica::playback {
namespace {

namespace fs = std::filesystem;

// The states the player reported, as the page would get them.
struct Reported {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<nlohmann::ordered_json> states;

  void add(const nlohmann::ordered_json& state) {
    std::lock_guard lock(mutex);
    states.push_back(state);
    changed.notify_all();
  }
  // The first reported state, once there is one (a minute at most).
  nlohmann::ordered_json first() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return !states.empty(); });
    return states.empty() ? nlohmann::ordered_json() : states.front();
  }
};

TEST(NativePlayer, APlayerWithoutItsSocketFailsTheGeneration) {
  struct Case {
    const char* name;
    const char* script;
  };
  for (const Case& c : {Case{"ends at once", "exit 3"}, Case{"never opens it", "exec sleep 60"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path program = dir / "mpv";
    { std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n"; }
    fs::permissions(program, fs::perms::owner_all);
    auto state = std::make_shared<NativeVideoState>(true);
    state->set_desktop_player_mode(DesktopPlayerMode::Native);
    const auto opened = state->open(5, 0);
    ASSERT_EQ(opened["presentation"], "preparing_native");
    const auto generation = opened["generation"].get<std::uint64_t>();

    Reported reported;
    NativePlayerOptions options;
    options.program = program.string();
    options.socket_dir = dir.path();
    options.socket_limit = std::chrono::milliseconds(300);
    NativePlayer player(
        state, options, [](const std::string& path) -> Result<fs::path> { return fs::path(path); },
        [&](const nlohmann::ordered_json& s) { reported.add(s); });
    player.start(generation, test::media_clip(test::Clip::Vp9NoAudio).string(), 0, 0);

    const auto failed = reported.first();
    EXPECT_EQ(failed["presentation"], "web_fallback") << failed;
    EXPECT_EQ(failed["generation"], generation);
    EXPECT_EQ(player.set_property("pause", true).error().message, "no native video is playing");
    player.stop();
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_NE(e.path().extension(), ".sock") << e.path();
  }
}

}  // namespace
}  // namespace varnica::playback
