// Sidecar processes: starting a Python add-on's uvicorn server, copying its output into the
// log, waiting for its health route, and running short helper commands under a time limit.
// Thread-safe; every function blocks its thread.
#pragma once
#include "core/result.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::addons {

// The log target of the sidecars' launch and output.
inline constexpr std::string_view kSidecarTarget = "varnica_lib::addons::sidecar";

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Splits a stream into log lines: "\n" ends a line (the "\r"s before it dropped), a line
// longer than 65,536 bytes is logged in pieces of that size, and what is left at the end is
// logged as it is. `emit` gets each line's raw bytes.
class SidecarLineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  explicit SidecarLineSplitter(std::function<void(std::string_view)> emit)
      : emit_(std::move(emit)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  std::function<void(std::string_view)> emit_;
  std::string line_;
  bool piece_logged_ = false;
};

// The last line a sidecar wrote, kept to say why it ended, and whether both streams have
// closed. Shared by the two forwarders of one launch; thread-safe.
class SidecarOutputTail {
 public:
  // A forwarder's stream: `fd` is read by it until stream_ended(label).
  void attach(std::string_view label, int fd);
  // Around the handling of one read's bytes, so forget_earlier knows they are not yet recorded.
  void handling(std::string_view label, bool busy);
  void record(std::string_view label, std::string line);
  // Forgets what the sidecar wrote until now: once it is healthy, its start banner says
  // nothing of why it later ended. Waits (at most kDrainWait) until the forwarders have
  // recorded every byte already in the pipes, so a banner read late is forgotten too.
  void forget_earlier();
  // Before the forwarder closes its descriptor.
  void stream_ended(std::string_view label);
  // Waits until both streams have closed or `limit` has passed; then the last line the
  // sidecar wrote on either stream, or empty. The two pipes are read apart, so lines that
  // arrived within kSameMoment of each other count as written together, and then the error
  // stream's, where a failure is told, is the one quoted.
  std::string last_line(std::chrono::milliseconds limit);

  static constexpr std::chrono::milliseconds kSameMoment{250};
  static constexpr std::chrono::milliseconds kDrainWait{500};

 private:
  struct Stream {
    std::string last;
    std::chrono::steady_clock::time_point at;
    int fd = -1;
    bool busy = false;
  };
  Stream& stream(std::string_view label) { return label == "stderr" ? stderr_ : stdout_; }
  // Under mutex_: no byte is waiting in a pipe or being handled.
  bool drained() const;

  std::mutex mutex_;
  std::condition_variable closed_;
  Stream stderr_;
  Stream stdout_;
  int open_streams_ = 2;
};

// Copies what `fd` delivers into the log as "[Addon:{id}][{label}] {line}" at Info until the
// pipe ends, on a thread of its own; closes `fd`. `secret`, when not empty, never reaches the
// log: it is masked in every line. Each line also goes to `tail`.
void forward_sidecar_output(std::string addon_id, std::string label, int fd, std::string secret,
                            std::shared_ptr<SidecarOutputTail> tail);

// Whether nothing listens on 127.0.0.1:`port`: binds it as uvicorn will (SO_REUSEADDR).
bool loopback_port_free(std::uint16_t port);

struct SidecarLaunch {
  std::filesystem::path python;
  std::filesystem::path addon_dir;
  std::filesystem::path venv_dir;
  std::uint16_t port = 0;
  std::string addon_id;
  EnvList environment;  // besides PYTHONUNBUFFERED, PATH and LD_LIBRARY_PATH
};

// Starts `python -m uvicorn app:app --port <port> --host 127.0.0.1` in the add-on folder,
// its two output streams piped to the caller, in a process group of its own.
Result<platform::Process> spawn_sidecar_process(const SidecarLaunch& launch);

// The folders of the environment's nvidia packages that hold libraries (nvidia/*/lib),
// sorted; they lead LD_LIBRARY_PATH so the accelerated runtime finds them.
std::vector<std::filesystem::path> nvidia_library_dirs(const std::filesystem::path& venv_dir);

struct HealthWait {
  std::chrono::milliseconds budget{30000};
  std::chrono::milliseconds pause{250};
  std::chrono::milliseconds request_timeout{2000};
};

// Probes GET http://127.0.0.1:<port>/health until a 2xx answer (true) or the budget ends
// (false). `alive` is asked before each probe; false ends the wait at once.
bool wait_for_sidecar_health(std::uint16_t port, const HealthWait& wait,
                             const std::function<bool()>& alive);

struct ManagedCommandSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::chrono::milliseconds timeout{0};
  std::size_t max_output_bytes = 0;
  // Once set, the command's group is killed and the run fails "managed command was
  // cancelled".
  const std::atomic<bool>* cancel = nullptr;
};

struct ManagedCommandOutput {
  int status = -1;
  std::string stdout_text;  // the first max_output_bytes bytes, invalid UTF-8 replaced
  std::string stderr_text;
};

// Runs the helper to its end within the time limit with one thread per math library; what
// it leaves running in its group is killed when it exits. Errors: "failed to spawn managed
// command: {}" and "managed command timed out after {} seconds".
Result<ManagedCommandOutput, std::string> run_managed_command(const ManagedCommandSpec& spec);

}  // namespace varnica::addons
