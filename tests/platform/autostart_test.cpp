#include "platform/autostart.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include "support/program_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace varnica::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The arguments a desktop would run for the entry's Exec value: GLib's reading of the key,
// then the one field code the entry may hold ("%%", a percent sign).
std::string exec_of(const fs::path& entry) {
  test::ProgramRun reader(
      fs::path("/usr/bin/python3"),
      {"-c",
       "import sys\nfrom gi.repository import GLib\nk = GLib.KeyFile()\n"
       "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
       "args = GLib.shell_parse_argv(k.get_string('Desktop Entry', 'Exec'))[1]\n"
       "print('|'.join(a.replace('%%', '%') for a in args))",
       entry.string()},
      {});
  reader.wait_until("the reader's end", [&] { return !reader.running(); });
  reader.drain();
  return reader.lines().empty() ? "" : reader.lines().front();
}

TEST(Autostart, EnableWritesAnEntryThatStartsTheProgramAndDisableRemovesIt) {
  test::TempDir config;
  test::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  EXPECT_EQ(autostart_file(), config / "autostart" / "varnica.desktop");
  EXPECT_FALSE(autostart_enabled());
  EXPECT_TRUE(disable_autostart());  // nothing there is no error

  // Paths with what the Exec key quotes or escapes still name the one program.
  for (const std::string program :
       {"/usr/bin/varnica", "/opt/My Apps/varnica", "/home/a\"b/100%/$x`y`/back\\slash"}) {
    ASSERT_TRUE(enable_autostart(program)) << program;
    EXPECT_TRUE(autostart_enabled());
    EXPECT_EQ(exec_of(autostart_file()), program) << read(autostart_file());
  }
  EXPECT_NE(read(autostart_file()).find("Type=Application\n"), std::string::npos);

  ASSERT_TRUE(disable_autostart());
  EXPECT_FALSE(fs::exists(autostart_file()));
  EXPECT_FALSE(autostart_enabled());
}

TEST(Autostart, AHiddenEntryIsOffAndARelativeProgramIsRefused) {
  test::TempDir config;
  test::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  fs::create_directories(config / "autostart");
  std::ofstream(config / "autostart" / "varnica.desktop")
      << "[Desktop Entry]\nType=Application\nExec=varnica\nHidden=true\n";
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(enable_autostart("bin/varnica"));
}

}  // namespace
}  // namespace varnica::platform
