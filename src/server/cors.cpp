/*
 * Judges origins against a fixed list and wraps the next service with the CORS headers. A foreign
 * origin does not stop a request here: the answer merely lacks access-control-allow-origin, so the
 * browser withholds it from the page.
 */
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

http::Layer cors_layer() {
  return [](const http::Request& req, const http::Service& next) {
    const std::string* origin = req.headers.find("origin");
    const bool echo = origin && is_allowed_origin(*origin);
    http::Response r;
    if (req.method == http::Method::Options) {
      r = http::empty_response(200);
      r.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
      r.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
    } else {
      r = next(req);
      r.headers.set("access-control-expose-headers", std::string(kCorsExposeHeaders));
    }
    if (echo) r.headers.set("access-control-allow-origin", *origin);
    // Added even when no origin is echoed, since a cache must not reuse that answer for an allowed
    // origin.
    r.headers.add("vary", std::string(kCorsVary));
    return r;
  };
}

}  // namespace varnica::server
