/*
 * Relays a request to the configured remote server and streams the answer back. The request passes
 * the local-access checks, is rebuilt against the target's URL and opened, then once more against
 * the fallback if that open fails. An opened response has its status and filtered headers copied
 * at once, while its body is pulled later by a stream body that owns the upstream. The choice
 * between primary and fallback is therefore final before the first body byte: a transfer that
 * breaks later does not switch servers.
 */
#include "server/remote_proxy.hpp"

#include "core/log.hpp"
#include "http/stream_context.hpp"
#include "server/access_control.hpp"
#include "services/access/zones.hpp"

#include <boost/asio/post.hpp>

#include <atomic>

namespace varnica::server {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::server";

// Framing belongs to each hop: our server frames the relayed body itself.
bool is_hop_header(std::string_view name) {
  // relay reads content-length before this filter drops it; the value travels on as the body's
  // size() instead.
  return iequals(name, "transfer-encoding") || iequals(name, "connection") ||
         iequals(name, "keep-alive") || iequals(name, "content-length");
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  // Spaces, control bytes, separators and non-ASCII bytes all fail: "x-id" passes, "x id" does
  // not.
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
            std::string_view::npos)
      return false;
  return true;
}

bool is_header_value(std::string_view v) {
  // As unsigned, bytes from 0x80 up pass; a signed char would make them negative and below 0x20.
  // CR and LF are refused, so a value cannot begin a new header line.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The remote body, pulled on the blocking pool one chunk per read.
class RelayBody final : public http::StreamBody, public std::enable_shared_from_this<RelayBody> {
 public:
  explicit RelayBody(std::unique_ptr<services::StreamingResponse> upstream,
                     std::optional<std::uint64_t> length, bool report_failure)
      : upstream_(std::move(upstream)), length_(length), report_failure_(report_failure) {}

  std::optional<std::uint64_t> size() const override { return length_; }
  // Must run before the first read, which dereferences blocking_.
  void start(const http::StreamContext& context) override { blocking_.emplace(context.blocking); }
  void read(std::function<void(http::StreamChunk)> deliver) override {
    // The shared self keeps this body and its upstream alive until the posted read is done, even
    // if the other owners have let go.
    boost::asio::post(*blocking_, [self = shared_from_this(), deliver = std::move(deliver)] {
      auto chunk = self->upstream_->next_chunk();
      // After a cancel the result is dropped and deliver is not called.
      if (self->cancelled_) return;
      if (chunk) return deliver(http::StreamChunk::bytes(std::move(*chunk)));
      const auto failure = self->report_failure_ ? self->upstream_->failure() : std::nullopt;
      deliver(failure ? http::StreamChunk::error(*failure) : http::StreamChunk::end());
    });
  }
  void cancel() override {
    // Set before the abort, so that a read woken by it already sees the flag and does not report
    // an ordinary end.
    cancelled_ = true;
    upstream_->abort();
  }

 private:
  std::unique_ptr<services::StreamingResponse> upstream_;
  std::optional<std::uint64_t> length_;
  const bool report_failure_;
  std::optional<boost::asio::thread_pool::executor_type> blocking_;
  std::atomic<bool> cancelled_{false};
};

http::Response relay(std::unique_ptr<services::StreamingResponse> upstream) {
  http::Response r;
  r.status = static_cast<std::uint16_t>(upstream->head().status);
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : upstream->head().headers) {
    if (iequals(name, "content-length")) {
      // Text that is no number, or one too large, throws and leaves the length unset unless an
      // earlier header gave one; the response is still relayed.
      try {
        length = std::stoull(value);
      } catch (const std::exception&) {
      }
    }
    // A malformed header is skipped alone; the others still go through.
    if (is_hop_header(name) || !is_token(name) || !is_header_value(value)) continue;
    // Set by name in turn: a header sent several times keeps its last value.
    r.headers.set(name, value);
  }
  // These statuses carry no body, yet a 304 may state the size of the full resource. With
  // "content-length: 5120" it would announce bytes that never come, so the length becomes 0.
  if (r.status == 204 || r.status == 304) length = 0;
  // Comes last because it gives upstream away, and the loop above still reads its head.
  r.stream = relayed_body(std::move(upstream), length);
  return r;
}

}  // namespace

std::shared_ptr<http::StreamBody> relayed_body(
    std::unique_ptr<services::StreamingResponse> upstream, std::optional<std::uint64_t> length,
    bool report_failure) {
  return std::make_shared<RelayBody>(std::move(upstream), length, report_failure);
}

services::OutgoingRequest build_remote_request(const http::Request& request,
                                               const std::optional<std::string>& token,
                                               const std::string& base_url) {
  services::OutgoingRequest out;
  out.method = request.method_text;
  const std::string path = request.path.empty() ? "/" : request.path;
  out.url = base_url + path + (request.has_query ? "?" + request.raw_query : "");
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "host") || iequals(name, "connection")) continue;
    out.headers.emplace_back(name, value);
  }
  if (token) out.headers.emplace_back("authorization", "Bearer " + *token);
  out.body = request.body;
  return out;
}

http::Response proxy_remote_request(const http::Request& request, const RemoteServerSlot& slot,
                                    const services::HttpClient& client) {
  if (services::access::classify_client_zone(request.peer_ip.empty() ? "0.0.0.0"
                                                                     : request.peer_ip) !=
      services::access::ClientZone::Localhost)
    return http::text_response(403, "This endpoint is only accessible from localhost");
  // The proxy adds the stored token, so a page that reached us by a rebound name or from a
  // foreign origin would act as the user on the remote server.
  if (const auto refusal = local_request_refusal(access_facts(request))) return refusal->response();
  // get() returns a copy, so both attempts use the same URLs and token even if the window sets
  // another target meanwhile.
  const auto target = slot.get();
  if (!target) return http::text_response(502, "No remote server configured");
  if (request.body_too_large)
    return http::text_response(400, "Failed to read request body: length limit exceeded");

  auto primary = build_remote_request(request, target->token, target->url);
  auto first = client.open(primary);
  if (first) return relay(std::move(*first));
  // Kept because the answer after a failed fallback reports both errors.
  const std::string e1 = first.error().message;
  log_warn(kLogTarget, "[Proxy] Primary " + primary.url + " failed: " + e1);
  if (!target->fallback_url) return http::text_response(502, "Proxy error: " + e1);

  auto fallback = build_remote_request(request, target->token, *target->fallback_url);
  auto second = client.open(fallback);
  if (second) {
    log_info(kLogTarget, "[Proxy] Recovered via fallback " + fallback.url);
    return relay(std::move(*second));
  }
  const std::string e2 = second.error().message;
  log_error(kLogTarget, "[Proxy] Fallback " + fallback.url + " also failed: " + e2);
  return http::text_response(502, "Proxy error (primary + fallback): " + e1 + " / " + e2);
}

http::Service remote_proxy_service(std::shared_ptr<const RemoteServerSlot> slot,
                                   std::shared_ptr<const services::HttpClient> client) {
  // The slot is read on each call, so a new target applies from the next request without mounting
  // the service again.
  return [slot = std::move(slot), client = std::move(client)](const http::Request& request) {
    return proxy_remote_request(request, *slot, *client);
  };
}

}  // namespace varnica::server
