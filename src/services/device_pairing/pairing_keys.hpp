// The checks and primitives every pairing route shares: the device-name rule, the desktop's
// two public keys and their fingerprint, random pairing tokens, the digest secrets are kept
// under, and the proof that a desktop holds its signing key. Pure functions apart from the
// clock and the random generator; callable from any thread.
#pragma once
#include "core/app_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace varnica::services::device_pairing {

// `name` trimmed of Unicode white space; BadRequest "Device name must be between 1 and 80
// characters" when that leaves none or more than 80 code points.
AppResult<std::string> validate_device_name(std::string_view name);

// Checks the signing key (standard base64 of a P-256 SubjectPublicKeyInfo), the encryption
// key (standard base64 of an RSA SubjectPublicKeyInfo of 2048 to 4096 bits) and that the
// fingerprint is theirs; BadRequest with the first failure's text.
AppResult<void> validate_pairing_keys(std::string_view signing_spki,
                                      std::string_view encryption_spki,
                                      std::string_view fingerprint);

// base64url(SHA-256(signing key text, 0x00, encryption key text)), no padding.
std::string pairing_fingerprint(std::string_view signing_spki, std::string_view encryption_spki);

// 32 random bytes in base64url without padding (43 characters). Internal when the
// generator cannot deliver.
AppResult<std::string> random_pairing_token();

// The raw 32-byte SHA-256 of the secret's text.
std::string pairing_secret_digest(std::string_view secret);

// False at once for different lengths; otherwise compares every byte without early exit.
bool constant_time_eq(std::string_view a, std::string_view b);

// Checks that `proof` (base64url of r||s, 64 bytes) is an ECDSA P-256/SHA-256 signature of
// `message` by the stored key: BadRequest "Invalid stored pairing public key", "Invalid
// pairing proof encoding" or "Invalid pairing proof"; Unauthorized "Desktop
// proof-of-possession failed" when it does not verify.
AppResult<void> verify_pairing_proof(std::string_view stored_spki, std::string_view message,
                                     std::string_view proof);

// Whole seconds since 1970-01-01 UTC.
std::int64_t unix_now();

}  // namespace varnica::services::device_pairing
