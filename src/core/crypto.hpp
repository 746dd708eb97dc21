// Small cryptographic primitives over OpenSSL. Callable from any thread.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnica {

// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);
// SHA-256 over data given piece by piece (files too large to hold). One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The 32-byte digest of everything given so far; call once.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// True when both byte strings are equal, in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);
// `n` bytes from OpenSSL's generator (per thread, seeded by the operating system); nothing
// when it cannot deliver.
std::optional<std::string> random_bytes(std::size_t n);
// A random UUID version 4 in its lower-case hyphenated form (36 characters), from the same
// generator; nothing when it cannot deliver.
std::optional<std::string> random_uuid_v4();

}  // namespace varnica
