// The real program in its window on a private X display: the window, hiding to the tray on a
// close, the hand-over of a later launch, and the orderly end on SIGTERM.
#include "support/http_client.hpp"
#include "support/image_fixture.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>

namespace varnica {
namespace {

using test::ProgramRun;
using test::TempDir;

// Waits until `command` succeeds (xdotool's --sync waits the same way for a window).
std::string until_ok(const test::XSession& x, const std::vector<std::string>& command) {
  for (;;) {
    auto [code, out] = x.run(command);
    if (code == 0 && !out.empty()) return out;
    std::this_thread::yield();
  }
}

// The share of the picture's most frequent colour.
double dominant_colour_share(const std::filesystem::path& png) {
  const auto image = test::read_image(png);
  std::map<std::vector<double>, int> counts;
  int total = 0, best = 0;
  for (int y = 0; y < image.height; y += 4) {
    for (int x = 0; x < image.width; x += 4) {
      best = std::max(best, ++counts[image.pixel(x, y)]);
      ++total;
    }
  }
  return total ? static_cast<double>(best) / total : 1.0;
}

TEST(DesktopWindow, OpensHidesToTheTrayComesBackAndEndsInOrder) {
  test::XSession x;
  TempDir home, data;
  const std::uint16_t port = test::free_loopback_port();
  test::EnvList env = x.env();
  for (auto kv : test::EnvList{{"VARNICA_PORTABLE_DATA", data.path().string()},
                               {"VARNICA_PORT", std::to_string(port)},
                               {"HOME", home.path().string()},
                               {"XDG_CONFIG_HOME", (home / "config").string()},
                               {"XDG_DATA_HOME", (home / "data").string()},
                               {"XDG_STATE_HOME", (home / "state").string()},
                               {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                               {"VARNICA_DISABLE_SINGLE_INSTANCE", "0"},
                               // Xvfb has no GL.
                               {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                               {"NO_AT_BRIDGE", "1"}})
    env.push_back(kv);
  std::filesystem::create_directories(home / "runtime");
  ProgramRun app({}, env);
  app.wait_for_line("[Server] Listening on 127.0.0.1:" + std::to_string(port));

  const std::string window =
      until_ok(x, {"xdotool", "search", "--onlyvisible", "--name", "^Varnica$"});
  const std::string geometry = until_ok(x, {"xdotool", "getwindowgeometry", window});
  EXPECT_NE(geometry.find("Geometry: 1280x800"), std::string::npos) << geometry;
  const auto shot = home / "window.png";
  ASSERT_EQ(x.run({"import", "-window", window, shot.string()}).first, 0);
  EXPECT_LT(dominant_colour_share(shot), 0.95);

  // A close hides the window; the program and its server go on.
  ASSERT_EQ(x.run({"wmctrl", "-c", "Varnica"}).first, 0);
  app.wait_for_line("Window close requested, hiding to tray...");
  while (x.run({"xdotool", "search", "--onlyvisible", "--name", "^Varnica$"}).first == 0)
    std::this_thread::yield();
  EXPECT_EQ(test::HttpClient(port).get("/health").status, 200);

  // A later launch hands over and brings the window back.
  ProgramRun second({}, env);
  EXPECT_EQ(second.wait(), 0);
  until_ok(x, {"xdotool", "search", "--onlyvisible", "--name", "^Varnica$"});

  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace varnica
