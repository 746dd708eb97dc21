// The SVP routes' shared plumbing to the SVP sidecar: starting it when a route needs it, and
// one forwarded request whose answer (status, content type, body) is handed back whole.
// Blocking; callable from any thread.
#pragma once
#include "core/app_error.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::settings {

// Starts the SVP sidecar unless it runs; ServiceUnavailable with the start's failure text.
AppResult<void> ensure_svp_running(app::AppState& state);

// A request to the running SVP sidecar and the texts its failures carry.
struct SvpForward {
  std::string method = "GET";
  std::string path;              // below the sidecar's address, already encoded, starting with "/"
  std::string query;             // without "?"; empty: none
  std::string body;              // sent as JSON when not empty
  std::string_view not_running;  // no base address
  std::string_view unreachable;  // prefix of the transport failure
  std::string_view unreadable;   // prefix of a broken answer body
};

// Sends `forward` with the sidecar's token, following no redirect, and answers the
// sidecar's status (500 when not a valid status), its content type when it is visible
// ASCII (else "application/octet-stream"), its body and "cache-control" "no-cache,
// no-store, must-revalidate".
AppResult<http::Response> forward_to_svp(const app::AppState& state, const SvpForward& forward);

}  // namespace varnica::routes::settings
