// The CORS policy of the API: which origins are echoed and the fixed header values.
// Pure; callable from any thread.
#pragma once
#include "http/router.hpp"

#include <string_view>

namespace varnica::server {

// The desktop shell's own web-view scheme; its pages have the origin "varnica://localhost".
inline constexpr std::string_view kShellScheme = "varnica";

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders =
    "authorization,content-type,range,accept,x-varnica-pairing-secret";
inline constexpr std::string_view kCorsExposeHeaders = "content-range,content-length,accept-ranges";
inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

// True for the loopback origins over http (with or without a port) and the shell's own
// origins; false for everything else, LAN addresses and https://localhost included.
bool is_allowed_origin(std::string_view origin);

// The CORS layer: echoes an allowed Origin, adds the vary list, answers every OPTIONS request
// itself (200, empty body, allowed methods and headers) and exposes the range headers on
// every other answer.
http::Layer cors_layer();

}  // namespace varnica::server
