// The whole application behind a real server, in process, for route tests: a temporary data
// directory (and a temporary protection-key folder, so the user's own key is never touched)
// with a fresh AppState over it, served by the program's own router on an ephemeral loopback
// port. Construction throws std::runtime_error when a step fails; destruction stops the
// server, then the runtime, then releases the state. Use from one test thread.
#pragma once
#include "core/result.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace varnica {
class Runtime;
}  // namespace varnica
namespace varnica::app {
struct AppState;
}  // namespace varnica::app
namespace varnica::http {
class HttpServer;
}

namespace varnica::test {

class AppTestServer {
 public:
  struct Options {
    // Runs on the empty data directory before the state is built: write a settings file,
    // lay out databases...
    std::function<void(const std::filesystem::path& data_dir)> prepare;
    // Runs on the built state before the server starts: swap clocks, probe addresses...
    std::function<void(app::AppState& state)> configure;
    // The data directory is this folder inside the temporary folder when set (so a test may
    // place files beside it), else the temporary folder itself.
    std::string data_subdir;
    // An existing data directory to run over instead (a restart over the data a stopped
    // server left); data_subdir and prepare are then not used.
    std::optional<std::filesystem::path> data_dir;
    // The per-user folder that keeps the data protection key, for such a restart.
    std::optional<std::filesystem::path> config_dir;
    // The built front end to serve, as start-up would find it beside the program.
    std::optional<std::filesystem::path> frontend_dir;
    // When set, a request carrying the header kTestPeerHeader is seen by the application as
    // coming from that address instead of loopback (to act as a LAN or public client).
    bool peer_from_header = false;
  };
  // Options of a server that takes a request's kTestPeerHeader as its peer address.
  static Options with_peer_header() {
    Options o;
    o.peer_from_header = true;
    return o;
  }
  static constexpr const char* kTestPeerHeader = "x-test-peer";

  AppTestServer();
  explicit AppTestServer(Options options);
  ~AppTestServer();
  AppTestServer(const AppTestServer&) = delete;
  AppTestServer& operator=(const AppTestServer&) = delete;

  // The state the routes see. Its `port` is 0 (the listener picked one); port() is the real one.
  app::AppState& state() const { return *state_; }
  const std::shared_ptr<app::AppState>& shared_state() const { return state_; }
  Runtime& runtime() const { return *runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::uint16_t port() const;
  // A client of this server.
  HttpClient client() const { return HttpClient(port()); }

 private:
  Result<std::unique_ptr<http::HttpServer>> start_with_peer_header(const Options& options);

  TempDir config_;
  ScopedEnv config_env_;
  TempDir data_;
  std::filesystem::path data_dir_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace varnica::test
