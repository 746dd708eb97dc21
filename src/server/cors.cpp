#include "server/cors.hpp"

#include <string>

namespace varnica::server {

bool is_allowed_origin(std::string_view origin) {
  if (origin.empty()) return false;
  for (unsigned char c : origin)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  if (origin == "http://localhost" || origin == "http://127.0.0.1") return true;
  const std::string scheme(kShellScheme);
  if (origin == scheme + "://localhost" || origin == "http://" + scheme + ".localhost" ||
      origin == "https://" + scheme + ".localhost")
    return true;
  return origin.size() >= 17 &&
         (origin.starts_with("http://localhost:") || origin.starts_with("http://127.0.0.1:"));
}

}  // namespace varnica::server
