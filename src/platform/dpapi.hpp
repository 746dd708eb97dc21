// Data protection bound to the current user, in place of the Windows Data Protection API:
// AES-256-GCM under a 32-byte key kept outside the data directory
// ($XDG_CONFIG_HOME/varnica/dpapi.key, else ~/.config/varnica/dpapi.key, mode 0600, created on
// first use). The caller's entropy is bound in as associated data, so a blob opens only with
// the same entropy and the same key. Safe to call from any thread.
#pragma once
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace varnica::platform {

using Bytes = std::vector<std::uint8_t>;

// The path of the current user's protection key; an error when neither XDG_CONFIG_HOME nor
// HOME names a folder.
Result<std::filesystem::path> user_protection_key_path();

// Seals `plaintext` under the user's key (creating the key when it does not exist yet).
// The blob is self-contained: a format byte, a fresh 12-byte nonce, the ciphertext, the tag.
Result<Bytes> protect_data(std::string_view plaintext, std::string_view entropy);

// Opens a blob made by protect_data with the same entropy. Fails, never yielding partial
// plaintext, when the blob is malformed, was sealed under another key or other entropy, or
// was changed.
Result<Bytes> unprotect_data(const Bytes& blob, std::string_view entropy);

}  // namespace varnica::platform
