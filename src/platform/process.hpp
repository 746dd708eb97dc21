// Child processes: a program started with an argument vector (never through a shell), its
// standard input on /dev/null, its output captured, handed to the caller or discarded, in a
// process group of its own so that the whole tree it starts can be killed at once. Every
// child is started by one long-lived spawner thread and asks the kernel for SIGKILL when
// that thread ends, so no child outlives the program, however the program ends.
// Functions are thread-safe; a `Process` object is used by one thread at a time.
#pragma once
#include "core/result.hpp"
#include "platform/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace varnica::platform {

// Capture: collected by wait(). Pipe: the caller reads the pipe (take_stdout/take_stderr).
enum class OutputMode { Discard, Capture, Pipe };

struct ProcessOptions {
  OutputMode stdout_mode = OutputMode::Discard;
  OutputMode stderr_mode = OutputMode::Discard;
  // Past this time the whole process group is killed. Nothing: wait as long as it runs.
  std::optional<std::chrono::milliseconds> time_limit;
  // Captured bytes kept per stream; the rest is still read, so the child never blocks.
  std::optional<std::size_t> max_output_bytes;
  // The child's working folder; empty: ours.
  std::filesystem::path working_dir;
  // Variables set over our environment (a name given twice: the last value holds).
  std::vector<std::pair<std::string, std::string>> environment;
  // When the child exits, kill whatever it left running in its group before reaping it.
  bool end_group_on_exit = false;
  // Looked at while the child runs (at least every abandon_poll); once set, the whole group
  // is killed and the result is marked abandoned.
  const std::atomic<bool>* abandon = nullptr;
  std::chrono::milliseconds abandon_poll{500};
};

struct ProcessResult {
  // The exit status; -1 when the process ended through a signal (a kill included).
  int exit_code = -1;
  // The signal that ended it; 0 when it exited (or was ended by our limit or abandon).
  int signal = 0;
  bool timed_out = false;
  bool abandoned = false;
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
  // Fails with an Io error when it cannot be started (not found, not executable, no such
  // working folder...).
  static Result<Process> spawn(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options);

  // The child's pid, which is also its process group id; -1 once reaped.
  int pid() const { return pid_; }

  // The read end of a Pipe-mode stream, handed over once: the caller closes it. -1 otherwise.
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }

  // True once the child has ended. It stays unreaped (its group id stays ours) until
  // wait() or terminate().
  bool has_exited() const;

  // A descriptor that becomes readable once the child ends (a pidfd), so that another
  // thread can wait for the end without holding this object. Invalid when the kernel
  // offers none or the child is reaped.
  UniqueFd exit_notice() const;

  // Collects the captured output until the child ends and reaps it. Past `time_limit` the
  // group is killed and the result is `timed_out`.
  ProcessResult wait();

  // Kills the child's group and reaps the child. Does nothing once reaped.
  void terminate();

 private:
  void close_pipes();
  int pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  ProcessOptions limits_;  // time limit, output cap and exit handling of the spawn
};

// The program's path as execve needs it: as given when it holds a "/", else the first
// executable file of that name on our PATH; nothing when there is none.
std::optional<std::string> find_program(const std::string& program);

// Sleeps until one of `children` has ended (or was already reaped) or `limit` passes,
// whichever comes first; returns at once when one has ended already. Reaps nothing.
void wait_for_exit(std::span<const Process* const> children, std::chrono::milliseconds limit);

// Sleeps until the child behind `notice` has ended or `limit` passes; true when it ended.
// An invalid notice sleeps the whole limit and answers false.
bool await_exit_notice(const UniqueFd& notice, std::chrono::milliseconds limit);

// Starts the program and waits for it (see Process::spawn and Process::wait).
Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Sends SIGKILL to the process group `pid` leads, and to `pid` itself should it have left
// the group. `pid` must be an unreaped child of ours (running or exited): only then can its
// number not have passed to a stranger. Fails, killing nothing, otherwise. The caller does
// not reap the child concurrently.
Result<void> kill_process_tree(int pid);

// The start time of process `pid` in clock ticks after boot (procfs); nothing once it is gone.
std::optional<std::uint64_t> process_start_time(int pid);

// Kills what is left of process group `pgid` recorded by an earlier run, whose leader
// started at `leader_start`. The group is ours while its id is not a newer process's: the
// kernel hands out no pid whose group still has members. Answers how many were killed.
int kill_recorded_group(int pgid, std::uint64_t leader_start);

}  // namespace varnica::platform
