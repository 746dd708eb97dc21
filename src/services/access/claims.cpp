#include "services/access/claims.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"

#include <nlohmann/json.hpp>

namespace varnica::services::access {

std::string sign_jwt(const Claims& claims, std::string_view secret) {
  // The claim order and the explicit nulls are the form paired phones and browsers read.
  nlohmann::ordered_json payload = {
      {"user_id", claims.user_id},
      {"username", claims.username},
      {"access_level", claims.access_level},
      {"can_write", claims.can_write},
  };
  if (claims.exp) payload["exp"] = *claims.exp;
  payload["scope"] = claims.scope ? nlohmann::ordered_json(*claims.scope) : nullptr;
  payload["device_id"] = claims.device_id ? nlohmann::ordered_json(*claims.device_id) : nullptr;
  std::string signing_input =
      base64url_encode(R"({"typ":"JWT","alg":"HS256"})") + "." + base64url_encode(payload.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

AppResult<std::string> create_device_token(std::string_view device_id,
                                           std::string_view display_name, std::string_view secret) {
  // Device tokens carry no `exp`: a device is cut off by revoking its row.
  Claims claims;
  claims.username = std::string(display_name);
  claims.access_level = "local_network";
  claims.can_write = true;
  claims.device_id = std::string(device_id);
  try {
    return sign_jwt(claims, secret);
  } catch (const std::exception& e) {
    return AppError::internal(std::string("JWT error: ") + e.what());
  }
}

}  // namespace varnica::services::access
