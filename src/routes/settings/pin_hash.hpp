// The family-mode PIN as an Argon2 hash in PHC string form. Pure apart from the random salt;
// callable from any thread. Hashing is deliberately slow (19 MiB, 2 passes).
#pragma once
#include "core/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace varnica::routes::settings {

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a 16-byte random salt and a 32-byte
// output; Internal "PIN hashing error: ..." when the hasher fails.
AppResult<std::string> hash_pin(std::string_view pin);

// Why `text` is not an Argon2 PHC string (argon2id, argon2i or argon2d, optional version,
// m/t/p parameters, base64 salt and hash); nothing when it is one.
std::optional<std::string> check_phc_string(std::string_view text);

// True when `pin` matches `phc` under the algorithm, version and parameters the string names.
// Every failure of the verification is a mismatch.
bool verify_pin(std::string_view pin, const std::string& phc);

}  // namespace varnica::routes::settings
