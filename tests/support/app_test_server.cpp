/*
 * Runs the app's HTTP server inside a test, over temporary folders unless the options name others.
 * The constructor works in a fixed order: config variable and runtime, data folder, state, then
 * server, with a hook before the state and one before the server. Any failure throws, so a
 * constructed object always has a running server.
 */
#include "support/app_test_server.hpp"

#include "core/runtime.hpp"
#include "app/state.hpp"
#include "http/server.hpp"
#include "playback/svp_snapshot.hpp"
#include "app/http_start.hpp"
#include "routes/app_router.hpp"

#include <stdexcept>

namespace varnica::test {

AppTestServer::AppTestServer() : AppTestServer(Options{}) {}

AppTestServer::AppTestServer(Options options)
    : config_env_("XDG_CONFIG_HOME", options.config_dir.value_or(config_.path()).string()),
      runtime_(std::make_unique<Runtime>(RuntimeOptions{2, 4})) {
  // A folder given by the caller is used as it stands: it is not created, and `prepare` is not
  // run.
  if (options.data_dir) {
    data_dir_ = *options.data_dir;
  } else {
    data_dir_ = options.data_subdir.empty() ? data_.path() : data_.path() / options.data_subdir;
    std::filesystem::create_directories(data_dir_);
    if (options.prepare) options.prepare(data_dir_);
  }
  auto svp = std::make_shared<playback::SvpSnapshotStore>(
      playback::SvpSnapshotStore{data_dir_ / "svp-snapshots"});
  auto state = app::new_app_state(data_dir_, 0, std::move(svp), *runtime_);
  if (!state) throw std::runtime_error("test state: " + state.error().message);
  state_ = std::move(*state);
  // Runs before the server starts, so no request can see the state half set up.
  if (options.configure) options.configure(*state_);
  auto server = options.peer_from_header
                    ? start_with_peer_header(options)
                    : app::start_app_http_server(state_, options.frontend_dir);
  if (!server) throw std::runtime_error("test server: " + server.error().message);
  server_ = std::move(*server);
}

Result<std::unique_ptr<http::HttpServer>> AppTestServer::start_with_peer_header(
    const Options& options) {
  http::Router router = routes::build_app_router(state_, options.frontend_dir);
  router.layer([](const http::Request& req, const http::Service& next) {
    const std::string* peer = req.headers.find(kTestPeerHeader);
    if (!peer) return next(req);
    // The request is const, so it is copied to change the peer address.
    http::Request moved = req;
    moved.peer_ip = *peer;
    return next(moved);
  });
  http::ServerConfig config;
  // Port 0 lets the system pick a free port, which port() then reports.
  config.port = 0;
  return http::start_http_server(runtime_->io(), runtime_->blocking(),
                                 std::make_shared<const http::Router>(std::move(router)), config);
}

AppTestServer::~AppTestServer() {
  // Requests stop first, then the runtime's threads, and the state goes last because work on them
  // may still use it.
  if (server_) server_->stop();
  server_.reset();
  runtime_.reset();
  state_.reset();
}

std::uint16_t AppTestServer::port() const {
  return server_->port();
}

}  // namespace varnica::test
