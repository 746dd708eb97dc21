// A private X display for tests of the desktop window: an Xvfb server that picks its own
// display number (-displayfd), the openbox window manager and a private D-Bus session bus that
// starts no services on demand.
// Never the user's display. Construction throws std::runtime_error when a part cannot start;
// destruction ends all three. One test thread.
#pragma once
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <string>
#include <vector>

#include <sys/types.h>

namespace varnica::test {

class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for a program on this display.
  EnvList env() const;
  // Runs a command on this display and gives its standard output (trailing newline dropped)
  // and exit code.
  std::pair<int, std::string> run(const std::vector<std::string>& command) const;

 private:
  void start();
  void stop();

  TempDir dir_;
  std::vector<pid_t> children_;
  std::string display_;
  std::string bus_;
};

}  // namespace varnica::test
