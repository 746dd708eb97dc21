// The SVP Manager's pipe: a private local socket at which the bridge poses as an mpv 0.41.0
// player, answering mpv's JSON IPC one line per request and never sending anything else.
// Only processes of this user are served, and of those one process at a time controls the
// bridge. The server and each connection are tasks on the runtime; a command's work (its file
// copies among it) runs on the blocking pool.
#pragma once
#include "core/result.hpp"
#include "playback/svp_bridge.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::playback {

// Where the pipe is when it is not "mpvpipe" in the single-instance runtime folder.
inline constexpr std::string_view kSvpPipeSocketEnv = "VARNICA_SVP_IPC_SOCKET";
inline constexpr std::string_view kSvpPipeName = "mpvpipe";
// A longer request line ends its connection.
inline constexpr std::size_t kMaxManagerLineBytes = 1u << 20;

// VARNICA_SVP_IPC_SOCKET, when it is set and not empty.
std::optional<std::filesystem::path> configured_svp_pipe_path();

// The reply (without its "\n") to one request line, or nothing for a line that is not JSON.
// `pipe_path` is where the bridge listens.
std::optional<std::string> answer_manager_request(std::string_view line, SvpManagerBridge& bridge,
                                                  const std::filesystem::path& pipe_path);

// Serves the pipe at `pipe_path` for the life of the process; returns only when the pipe
// cannot be served (`pipe_path` an error included, a live server already there, a failed
// accept), which it logs as "[SVPManager] bridge unavailable: ..." at Warn. Connections already
// admitted keep running.
boost::asio::awaitable<void> run_svp_pipe_server(std::shared_ptr<SvpManagerBridge> bridge,
                                                 Result<std::filesystem::path> pipe_path,
                                                 boost::asio::thread_pool& blocking);

}  // namespace varnica::playback
