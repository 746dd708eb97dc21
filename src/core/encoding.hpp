// Text encodings of binary data. Pure functions, callable from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace varnica {

// URL-safe base64 without padding.
std::string base64url_encode(std::string_view bytes);
// Decodes unpadded URL-safe base64; nullopt for any other form (padding, other alphabets,
// non-zero leftover bits).
std::optional<std::string> base64url_decode(std::string_view text);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Decodes standard base64 with its padding required; nullopt for any other form (missing
// padding, the URL-safe alphabet, white space, non-zero leftover bits).
std::optional<std::string> base64_decode(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);

}  // namespace varnica
