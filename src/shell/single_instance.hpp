// Single instance: the first launch takes a lock file in the runtime folder and listens on a
// Unix socket beside it; a later launch finds the lock taken, hands its arguments and working
// folder over that socket to the running instance and ends. claim() runs on the main thread
// at start-up; the handler runs through the given dispatcher (the shell's main thread).
#pragma once
#include "core/result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace varnica::shell {

struct Launch {
  std::vector<std::string> args;  // the arguments after the program's own name
  std::filesystem::path working_dir;
};

// $XDG_RUNTIME_DIR/varnica, else "varnica-<uid>" in the temporary folder.
std::filesystem::path default_instance_dir();

// Makes `dir` (mode 0700) unless it exists, and checks that it is a folder of this user that
// no one else may write to: another user who could write there could pose as the running
// instance or its video player and receive what is sent to them.
Result<void> ensure_instance_dir(const std::filesystem::path& dir);

// True iff VARNICA_DISABLE_SINGLE_INSTANCE holds exactly "1".
bool single_instance_disabled();

class SingleInstance {
 public:
  using Handler = std::function<void(Launch)>;
  using Dispatcher = std::function<void(std::function<void()>)>;

  struct Options {
    std::filesystem::path dir = default_instance_dir();
    // How long a later launch keeps trying to reach an instance that holds the lock but is
    // not listening yet.
    std::chrono::milliseconds handover_timeout{5000};
  };

  // Makes this process the running instance, whose `handler` gets every later launch through
  // `dispatch`; or, when another process already runs, hands `self` to it and gives nullptr
  // (this process should then end with code 0). Errors: a runtime folder that is not private
  // to this user, a lock or socket that cannot be made, a running instance that does not
  // answer.
  static Result<std::unique_ptr<SingleInstance>> claim(const Launch& self, Dispatcher dispatch,
                                                       Handler handler, Options options);

  // Stops listening and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, Dispatcher dispatch,
                 Handler handler);
  void accept_loop();

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  Dispatcher dispatch_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace varnica::shell
