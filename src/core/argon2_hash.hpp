// Secrets kept as Argon2 hashes in PHC string form (account passwords, the family-mode PIN).
// Callable from any thread; hashing is deliberately slow (19 MiB, 2 passes).
#pragma once
#include "core/result.hpp"

#include <string>
#include <string_view>

namespace varnica {

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a 16-byte random salt and a 32-byte
// output. The error's message is the hasher's own text ("no random salt available" without a salt).
Result<std::string> argon2_hash(std::string_view secret);

// True for the variant names a PHC string may carry: argon2id, argon2i, argon2d.
bool is_argon2_variant(std::string_view name);

enum class Argon2Outcome { Match, Mismatch, UnknownVariant, Undecodable };
struct Argon2Verdict {
  Argon2Outcome outcome;
  std::string detail;  // the verifier's text when the string cannot be decoded
};

// Checks `secret` against `phc` under the variant, version and parameters the string names.
Argon2Verdict argon2_verify_phc(std::string_view secret, std::string_view phc);

}  // namespace varnica
