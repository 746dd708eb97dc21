// The token-signing secret: settled once at start-up (a legacy clear-text `jwt_secret` of
// settings.json is moved into the store, else the stored secret is loaded, else a new one is
// made) and kept in ".credentials/jwt-signing-secret", sealed with the per-user data
// protection layer and never on disk in the clear. Start-up thread only.
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::app {

// The credential file of a data directory.
std::filesystem::path signing_secret_path(const std::filesystem::path& data_dir);

// The secret to sign and verify tokens with for the life of the process. Fails, with no
// fallback to an unprotected secret, when settings.json exists but cannot be read or parsed
// or is not an object, when the credential file cannot be opened, or when a write or its
// read-back fails.
Result<std::string> obtain_signing_secret(const std::filesystem::path& data_dir);

// The stored secret; nothing when the file does not exist.
Result<std::optional<std::string>> load_signing_secret(const std::filesystem::path& file);

// Seals the secret and replaces the file (mode 0600, its folder 0700) atomically.
Result<void> store_signing_secret(const std::filesystem::path& file, std::string_view secret);

// Reads the file back; an error unless it yields exactly `secret`.
Result<void> verify_stored_signing_secret(const std::filesystem::path& file,
                                          std::string_view secret);

// Removes a top-level `jwt_secret` member from the data directory's settings.json (rewriting
// the file atomically only when there was one).
Result<void> remove_legacy_jwt_secret(const std::filesystem::path& data_dir);

}  // namespace varnica::app
