// Small cryptographic primitives over OpenSSL. Callable from any thread.
#pragma once
#include <string>
#include <string_view>

namespace varnica {

// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);
// True when both byte strings are equal, in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace varnica
