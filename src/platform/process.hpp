// Child processes: a program started with an argument vector (never through a shell), its
// standard input on /dev/null, its output captured or discarded, in a process group of its
// own so that the whole tree it starts can be killed at once. Functions are thread-safe;
// a `Process` object is used by one thread at a time.
#pragma once
#include "core/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnica::platform {

enum class OutputMode { Discard, Capture };

struct ProcessOptions {
  OutputMode stdout_mode = OutputMode::Discard;
  OutputMode stderr_mode = OutputMode::Discard;
  // Past this time the whole process group is killed. Nothing: wait as long as it runs.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ProcessResult {
  // The exit status; -1 when the process ended through a signal (a kill included).
  int exit_code = -1;
  bool timed_out = false;
  std::string stdout_bytes;  // what it wrote when captured, else empty
  std::string stderr_bytes;

  bool succeeded() const { return !timed_out && exit_code == 0; }
};

// A started child. Dropping a child that has not been waited for kills its process group
// and reaps it, so no child outlives its owner unnoticed.
class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Starts `program` (looked up on PATH when it has no "/") with `args` after argv[0].
  // Fails with an Io error when it cannot be started (not found, not executable...).
  static Result<Process> spawn(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options);

  // The child's pid, which is also its process group id.
  int pid() const { return pid_; }

  // Collects the captured output until the child ends and reaps it. Past `time_limit` (the
  // spawn option when not given here) the group is killed and the result is `timed_out`.
  ProcessResult wait();

 private:
  void close_pipes();
  // Kills and reaps a child nobody waited for.
  void end_unwaited();
  int pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<std::chrono::milliseconds> time_limit_;
};

// Starts the program and waits for it (see Process::spawn and Process::wait).
Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Sends SIGKILL to the process group `pid` leads, and to `pid` itself should it have left
// the group. Fails only when neither exists any more.
Result<void> kill_process_tree(int pid);

}  // namespace varnica::platform
