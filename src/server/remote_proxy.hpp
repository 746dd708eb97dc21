// The remote-server proxy: the desktop window may work against another instance of the
// program; its API calls arrive under /remote and are relayed to that server with the
// window's stored token, trying a fallback address when the first cannot be reached.
// Everything here may be called from any thread; proxy_remote_request blocks (run it on the
// blocking pool).
#pragma once
#include "http/router.hpp"
#include "server/remote_target.hpp"
#include "services/http_client.hpp"

#include <memory>
#include <optional>
#include <string>

namespace varnica::server {

// The largest request body the proxy reads (100 MiB).
inline constexpr std::uint64_t kProxyBodyLimit = 104'857'600;

// The outgoing request for `base_url`: base URL, path and query suffix joined as they are;
// the client's headers but "host" and "connection", then the stored token as a bearer
// "authorization"; the body when not empty.
services::OutgoingRequest build_remote_request(const http::Request& request,
                                               const std::optional<std::string>& token,
                                               const std::string& base_url);

// A body that passes `upstream`'s body on piece by piece as it arrives, each read on the
// blocking pool; `length` goes out as content-length when known. Cancelling it (the client
// left) aborts the upstream transfer. A transfer that breaks ends the body with an error
// when `report_failure`, else like a normal end.
std::shared_ptr<http::StreamBody> relayed_body(
    std::unique_ptr<services::StreamingResponse> upstream, std::optional<std::uint64_t> length,
    bool report_failure = false);

// Relays one request (path already without "/remote"). Answers itself only: 403 for a peer
// not on this machine, 502 without a target or when no server answered, 400 for an
// oversized body; any answer of the remote server is relayed, its body streamed.
http::Response proxy_remote_request(const http::Request& request, const RemoteServerSlot& slot,
                                    const services::HttpClient& client);

// proxy_remote_request as a service to mount at /remote (with kProxyBodyLimit).
http::Service remote_proxy_service(std::shared_ptr<const RemoteServerSlot> slot,
                                   std::shared_ptr<const services::HttpClient> client);

}  // namespace varnica::server
