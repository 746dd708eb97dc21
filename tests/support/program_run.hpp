// Runs the built `varnica` executable (found beside the test binary) as a child process with
// extra environment variables, and reads its standard output line by line. For tests that
// need the real program: start-up, signals, a second launch. One test thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace varnica::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

class ProgramRun {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  ProgramRun(std::vector<std::string> args, const EnvList& env);
  // Starts another executable the same way.
  ProgramRun(const std::filesystem::path& program, std::vector<std::string> args,
             const EnvList& env);
  // Kills the program when it still runs.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Reads output until a line containing `needle` and gives that line; throws when the output
  // ends first, or after a minute without it (a hung program must fail the test, not stall it).
  std::string wait_for_line(std::string_view needle);
  // Waits for the server's "Listening" line on the loopback port; throws at once with the
  // server's own error when it could not listen.
  void wait_for_listening(std::uint16_t port);
  // Reads the output that has already arrived, without waiting: call it while polling for
  // a state, so that a talkative program never blocks on a full pipe.
  void drain();
  // Polls `done` until it holds, reading the output between tries. A state that has not come
  // after a minute throws std::runtime_error naming `what`, with what `seen` says of the
  // state last (when given) and the last lines of output: a hung program must fail its test
  // with the state it never reached, not stall it.
  void wait_until(std::string_view what, const std::function<bool()>& done,
                  const std::function<std::string()>& seen = {});
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  void send_signal(int sig) const;
  pid_t pid() const { return pid_; }
  // Waits for the program to end: its exit code, or 128 + the signal that ended it.
  int wait();
  // True while the program has not ended; never waits.
  bool running();

 private:
  bool read_more();
  std::string last_lines() const;
  std::string wait_for_line_of(std::initializer_list<std::string_view> needles);
  bool read_available();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  int status_ = 0;
};

// The environment of a run with the temporary data directory `data`, the port `port` and
// every per-user folder (config, data, state, runtime) below `home`, with no display.
EnvList isolated_env(const std::filesystem::path& home, const std::filesystem::path& data,
                     std::uint16_t port);

// The path of the `varnica` executable beside the running test binary.
std::filesystem::path program_path();

// The number of running processes whose command line mentions `text` (children working in
// a folder, say).
int processes_mentioning(const std::string& text);

// True when process `pid` is gone or a zombie now.
bool process_gone(int pid);
// True once process `pid` is gone or a zombie waiting for its parent, polled for up to ten
// seconds (a killed group ends asynchronously).
bool process_ends(int pid);

// A loopback TCP port that was free a moment ago.
std::uint16_t free_loopback_port();
// True when something accepts a connection on that loopback port.
bool accepts_connections(std::uint16_t port);

}  // namespace varnica::test
