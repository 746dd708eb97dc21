/*
 * Hashes secrets into self-describing Argon2 strings and checks secrets against such strings. New
 * hashes use the constants below, while verification takes its parameters from the stored string,
 * so changing the constants leaves older hashes verifiable.
 */
#include "core/argon2_hash.hpp"

#include "core/crypto.hpp"

#include <argon2.h>

#include <optional>
#include <vector>

namespace varnica {
namespace {

constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

std::optional<argon2_type> variant_of(std::string_view name) {
  if (name == "argon2id") return Argon2_id;
  if (name == "argon2i") return Argon2_i;
  if (name == "argon2d") return Argon2_d;
  return std::nullopt;
}

}  // namespace

Result<std::string> argon2_hash(std::string_view secret) {
  const auto salt = random_bytes(kSaltBytes);
  if (!salt) return Error::other("no random salt available");
  // The length from argon2_encodedlen includes the terminating NUL, which is why the result is
  // built from the pointer and not from the vector's size.
  std::vector<char> encoded(
      argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id));
  const int rc =
      argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, secret.data(), secret.size(), salt->data(),
                            salt->size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return Error::other(argon2_error_message(rc));
  return std::string(encoded.data());
}

bool is_argon2_variant(std::string_view name) {
  return variant_of(name).has_value();
}

Argon2Verdict argon2_verify_phc(std::string_view secret, std::string_view phc) {
  std::optional<argon2_type> variant;
  // The name lies between the first two dollar signs: in "$argon2id$v=19" the second is at index
  // 9, so 8 characters are taken. Without a second one the name runs to the end, which the next
  // check refuses.
  if (phc.starts_with('$')) variant = variant_of(phc.substr(1, phc.find('$', 1) - 1));
  if (!variant || phc.find('$', 1) == std::string_view::npos) {
    return {Argon2Outcome::UnknownVariant, {}};
  }
  // argon2_verify needs a NUL-terminated string, which a view does not promise.
  const std::string encoded(phc);
  const int rc = argon2_verify(encoded.c_str(), secret.data(), secret.size(), *variant);
  if (rc == ARGON2_OK) return {Argon2Outcome::Match, {}};
  if (rc == ARGON2_DECODING_FAIL || rc == ARGON2_DECODING_LENGTH_FAIL) {
    return {Argon2Outcome::Undecodable, argon2_error_message(rc)};
  }
  return {Argon2Outcome::Mismatch, {}};
}

}  // namespace varnica
