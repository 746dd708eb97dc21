// The setup hook: run once by the shell on the main thread before its event loop. It sets up
// logging, resolves the data directory and the port, probes the main database, builds the
// AppState, starts the HTTP server and the start-up worker, and builds the tray.
#pragma once
#include "core/result.hpp"

#include <memory>
#include <string>
#include <vector>

namespace varnica::shell {
class Shell;
}
namespace varnica::playback {
struct SvpSnapshotStore;
}

namespace varnica::app {

// The log file's size limit; only the current file is kept.
inline constexpr std::size_t kLogFileMaxBytes = 40000;

// An error ends start-up (the shell reports its text). `args` are the program's arguments
// after its name; their media file, when it passes its checks, waits in the start-up slot.
Result<void> setup_app(shell::Shell& shell, std::shared_ptr<playback::SvpSnapshotStore> svp,
                       const std::vector<std::string>& args = {});

}  // namespace varnica::app
