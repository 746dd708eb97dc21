/*
 * Accepts local-socket connections and answers their line-based JSON requests the way a player
 * would. The accept loop vets each peer's credentials and admits its process before spawning a
 * coroutine that owns the socket. That coroutine reads one line, has the blocking pool produce the
 * reply, writes it, and only then reads the next, so replies keep request order within a
 * connection. The connections share one bridge, whose claim, guarded by claim_mutex, records which
 * process is in control and through how many connections.
 */
#include "playback/svp_bridge_pipe.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "platform/local_socket.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace varnica::playback {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::local::stream_protocol;
using nlohmann::json;

// Operations awaited with this yield their error code beside the result instead of throwing, which
// lets the read loop tell end of stream from real failures.
constexpr auto kPipeTuple = asio::as_tuple(asio::use_awaitable);

void log_connection_closed(std::string_view why) {
  log_debug(kSvpBridgeLogTarget, fmt::format("[SVPManager] control connection closed: {}", why));
}

// Admits process `pid` as the controller, or as one more connection of it; false while
// another process holds the claim.
bool admit_controller(SvpManagerBridge& bridge, std::uint32_t pid) {
  std::lock_guard lock(bridge.claim_mutex);
  if (!bridge.claim) {
    bridge.claim = ManagerControllerClaim{pid, 1};
    return true;
  }
  // The count matters because one process may open several connections: if pid 40 holds two, pid
  // 41 stays refused until both have closed.
  if (bridge.claim->pid != pid) return false;
  ++bridge.claim->connections;
  return true;
}

// Gives back one connection's share of the claim however the connection ends.
struct ControllerShare {
  SvpManagerBridge& bridge;
  std::uint32_t pid;
  ~ControllerShare() {
    std::lock_guard lock(bridge.claim_mutex);
    if (!bridge.claim || bridge.claim->pid != pid) return;
    if (bridge.claim->connections < 2) {
      bridge.claim.reset();
    } else {
      --bridge.claim->connections;
    }
  }
};

std::string text_arg(const json& command, std::size_t i) {
  return i < command.size() && command[i].is_string() ? command[i].get<std::string>() : "";
}

Result<json> run_manager_command(const json& command, SvpManagerBridge& bridge,
                                 const fs::path& pipe_path) {
  const auto nothing = [] { return Result<json>(boost::system::in_place_value, json(nullptr)); };
  const std::string name = text_arg(command, 0);
  if (name == "vf") {
    const std::string operation = text_arg(command, 1);
    const std::string filter = text_arg(command, 2);
    // A filter without the prefix is not an error: the command is still answered with success and
    // the graph stays as it was.
    if (operation == "add" && filter.starts_with(kManagerFilterPrefix)) {
      if (auto enabled = enable_manager_graph(filter, bridge); !enabled) return enabled.error();
    } else if ((operation == "remove" || operation == "del") && filter == "@svp") {
      disable_svp_filter(bridge);
    }
    return nothing();
  }
  if (name == "client_name") {
    return Result<json>(boost::system::in_place_value,
                        json{{"name", "mpv"}, {"version", "0.41.0"}});
  }
  if (name == "get_property") return read_manager_property(text_arg(command, 1), bridge, pipe_path);
  if (name == "set_property" && text_arg(command, 1) == "pause") {
    // A missing or non-boolean value counts as false, so ["set_property","pause","yes"] calls
    // set_manager_pause with false.
    const json value = command.size() > 2 ? command[2] : json();
    set_manager_pause(bridge, value.is_boolean() && value.get<bool>());
  }
  // Everything else (observing properties included) is answered and changes nothing: the
  // Manager is never sent a property-change event.
  return nothing();
}

// Takes the reply by value so that its text lives in this coroutine's frame: asio::buffer only
// points at it while the writes are suspended.
asio::awaitable<Result<void>> write_line(stream_protocol::socket& socket, std::string reply) {
  // The object and its "\n" go as two writes, the second after the first.
  for (std::string_view part : {std::string_view(reply), std::string_view("\n")}) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(part), kPipeTuple);
    if (ec) co_return Error::io(ec.message());
  }
  co_return ok();
}

asio::awaitable<void> serve_manager_connection(stream_protocol::socket socket, std::uint32_t pid,
                                               std::shared_ptr<SvpManagerBridge> bridge,
                                               fs::path pipe_path, asio::thread_pool& blocking) {
  // Declared before the first suspension, so that each way out of the loop below returns the share
  // taken by admit_controller.
  const ControllerShare share{*bridge, pid};
  // One read may bring in more than one line. With "a\nb" buffered, n is 2: line becomes "a" and
  // "b" stays here for the next pass.
  std::string buffer;
  for (bool ended = false; !ended;) {
    // Room for the longest line with its "\r\n"; a longer one fails the read.
    auto [ec, n] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, kMaxManagerLineBytes + 2), '\n', kPipeTuple);
    std::string line;
    if (ec == asio::error::eof) {
      if (buffer.empty()) co_return;
      line = std::move(buffer);  // the last line had no "\n"
      ended = true;
    } else if (ec == asio::error::not_found) {
      co_return log_connection_closed("request line longer than 1 MiB");
    } else if (ec) {
      co_return log_connection_closed(ec.message());
    } else {
      line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The buffer's two spare bytes can also admit an overlong line: 1048577 bytes plus a bare "\n"
    // fit its 1048578, so the length is checked again once the line ending is gone.
    if (line.size() > kMaxManagerLineBytes) {
      co_return log_connection_closed("request line longer than 1 MiB");
    }
    if (!is_valid_utf8(line)) co_return log_connection_closed("stream did not contain valid UTF-8");

    // The lambda borrows line and pipe_path from this coroutine's frame, which stays in place
    // while suspended here; neither may change until the reply arrives.
    auto reply = co_await run_blocking(
        blocking, [&] { return answer_manager_request(line, *bridge, pipe_path); });
    if (!reply) co_return log_connection_closed(reply.error().message);
    if (!*reply) continue;
    if (auto written = co_await write_line(socket, std::move(**reply)); !written) {
      co_return log_connection_closed(written.error().message);
    }
  }
}

}  // namespace

std::optional<fs::path> configured_svp_pipe_path() {
  const char* value = std::getenv(std::string(kSvpPipeSocketEnv).c_str());
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

std::optional<std::string> answer_manager_request(std::string_view line, SvpManagerBridge& bridge,
                                                  const fs::path& pipe_path) {
  const json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) return std::nullopt;
  // Any valid JSON is accepted: without a command array the command stays empty and succeeds with
  // null data, and request_id is echoed with whatever type it had.
  json request_id = nullptr;
  json command = json::array();
  if (request.is_object()) {
    if (const auto id = request.find("request_id"); id != request.end()) request_id = *id;
    if (const auto c = request.find("command"); c != request.end() && c->is_array()) command = *c;
  }
  log_debug(kSvpBridgeLogTarget, "[SVPManager] command " + command.dump());

  const Result<json> outcome = run_manager_command(command, bridge, pipe_path);
  json reply;
  if (outcome) {
    reply["data"] = *outcome;
    reply["error"] = "success";
  } else {
    reply["error"] = outcome.error().message;
  }
  reply["request_id"] = std::move(request_id);
  // Compact output escapes line breaks inside strings, so the reply stays on one line as the
  // framing needs; bytes that are not UTF-8 are replaced instead of making dump throw.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

asio::awaitable<void> run_svp_pipe_server(std::shared_ptr<SvpManagerBridge> bridge,
                                          Result<fs::path> pipe_path, asio::thread_pool& blocking) {
  const auto unavailable = [](const std::string& why) {
    log_warn(kSvpBridgeLogTarget, "[SVPManager] bridge unavailable: " + why);
  };
  if (!pipe_path) co_return unavailable(pipe_path.error().message);
  auto listener = platform::LocalSocketListener::listen(*pipe_path);
  if (!listener) co_return unavailable(listener.error().message);

  const auto executor = co_await asio::this_coro::executor;
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  // The acceptor owns a copy, the listener its own descriptor and the socket file.
  acceptor.assign(stream_protocol(), ::fcntl((*listener)->fd(), F_DUPFD_CLOEXEC, 0), ec);
  if (ec) co_return unavailable(ec.message());

  for (;;) {
    auto [accepted, socket] = co_await acceptor.async_accept(kPipeTuple);
    if (accepted) co_return unavailable(accepted.message());
    const auto peer = platform::peer_credentials(socket.native_handle());
    if (!peer) {
      log_warn(kSvpBridgeLogTarget,
               "[SVPManager] rejecting named-pipe connection without client PID");
      continue;
    }
    // The socket file is 0600, but VARNICA_SVP_IPC_SOCKET may put it where others can reach
    // it, and it is open to them for a moment before its mode is set: only this user's
    // processes may drive playback.
    if (peer->uid != ::getuid()) {
      log_warn(kSvpBridgeLogTarget,
               fmt::format("[SVPManager] rejecting connection of another user {}", peer->uid));
      continue;
    }
    // Comes after the user check, so another user's process cannot take the claim. Once admitted,
    // the share is given back by the ControllerShare in the spawned coroutine.
    if (!admit_controller(*bridge, peer->pid)) {
      log_warn(kSvpBridgeLogTarget,
               fmt::format("[SVPManager] rejecting competing controller process {}", peer->pid));
      continue;
    }
    // The coroutine gets its own socket, bridge reference and path, so it can outlive this loop;
    // the pool is passed by reference and must outlive the connections.
    asio::co_spawn(
        executor,
        serve_manager_connection(std::move(socket), peer->pid, bridge, *pipe_path, blocking),
        asio::detached);
  }
}

}  // namespace varnica::playback
