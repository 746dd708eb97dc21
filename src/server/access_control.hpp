// The gate in front of the API: decides from the peer's zone, the credential and the path
// whether a request passes or is refused. Holds only immutable state; `check` may be called
// from any thread and blocks briefly (identity lookups, the settings-over-LAN flag).
#pragma once
#include "http/router.hpp"
#include "server/auth.hpp"
#include "services/access/zones.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::server {

// What the gate reads of one request.
struct AccessFacts {
  std::string_view method;
  std::string_view path;   // without the query
  std::string_view query;  // without "?", empty when none
  std::optional<std::string> peer_ip;
  std::optional<std::string> authorization;
  std::optional<std::string> host;
  std::optional<std::string> origin;
};

// A refusal: status and the two members of its JSON body.
struct AccessRefusal {
  std::uint16_t status;
  std::string_view error;
  std::string_view detail;

  // {"detail":...,"error":...}
  std::string body() const;
  // The answer: the status and the body as JSON.
  http::Response response() const;
};

// The facts of `request` as the gate reads them (views into the request).
AccessFacts access_facts(const http::Request& request);

using IdentityCheck =
    std::function<std::optional<services::access::Claims>(const services::access::Claims&)>;

// Whether a LAN client with a valid credential may use the host-only settings routes (the
// network.allow_settings_local_network setting); asked only for such requests.
using SettingsOverLanFlag = std::function<bool()>;

// POSTs to a desktop session's "/deliver" or "/verify" need no credential.
bool is_desktop_pairing_delivery_path(std::string_view path);

// The checks on a request from this machine, which is otherwise trusted: its Host must name
// the server locally (a foreign name means DNS rebinding) and a write from a page must come
// from one of our origins. The gate applies them, and so does the /remote proxy outside it.
std::optional<AccessRefusal> local_request_refusal(const AccessFacts& request);

class AccessControl {
 public:
  AccessControl(std::string secret, SettingsOverLanFlag settings_over_lan, IdentityCheck identity,
                const Clock& clock = Clock::system());

  // nullopt: pass the request on unchanged.
  std::optional<AccessRefusal> check(const AccessFacts& request) const;

 private:
  std::optional<services::access::Claims> bearer_claims(const AccessFacts& request,
                                                        services::access::ClientZone zone) const;
  bool media_token_accepted(const AccessFacts& request, services::access::ClientZone zone) const;

  std::string secret_;
  SettingsOverLanFlag settings_over_lan_;
  IdentityCheck identity_;
  const Clock& clock_;
};

// The gate as a router layer: a refusal is answered with its JSON body, anything else goes
// on to `next` unchanged.
http::Layer access_control_layer(std::shared_ptr<const AccessControl> gate);

}  // namespace varnica::server
