// The claims a bearer token carries, and the signing of new tokens. Issuing a token is a
// service's act (logins, pairing); checking one is the gate's (server/auth). Pure and
// callable from any thread.
#pragma once
#include "core/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::access {

struct Claims {
  std::int64_t user_id = 0;
  std::string username;
  std::string access_level;
  bool can_write = false;
  std::optional<std::string> scope;      // "media" for media tokens
  std::optional<std::string> device_id;  // set for paired devices
  std::optional<std::int64_t> exp;       // seconds since the epoch; absent: never expires

  bool operator==(const Claims&) const = default;
};

// The compact HS256 token of `claims`, claims in the order user_id, username, access_level,
// can_write, exp (left out when absent), scope and device_id (null when absent).
std::string sign_jwt(const Claims& claims, std::string_view secret);

// The never-expiring token of a paired device: user 0, the display name as `username`,
// "local_network", write access, a null `scope` and the device id. Internal "JWT error: ..."
// when signing fails.
AppResult<std::string> create_device_token(std::string_view device_id,
                                           std::string_view display_name, std::string_view secret);

}  // namespace varnica::services::access
