// The P-256 key a desktop pairing session signs callback challenges with: a fresh private
// scalar per session, wiped from memory when the key is dropped, and deterministic ECDSA
// signatures (RFC 6979 nonces, SHA-256). Safe to use from several threads once made.
#pragma once
#include "core/app_error.hpp"

#include <array>
#include <string>
#include <string_view>

namespace varnica::services::device_pairing {

class CallbackKey {
 public:
  // A scalar drawn from the secure generator until it lies in [1, n-1].
  static AppResult<CallbackKey> generate();
  // The key of a given big-endian scalar, which must lie in [1, n-1] (known-answer tests).
  static AppResult<CallbackKey> from_scalar(std::string_view scalar32);

  CallbackKey(CallbackKey&& other) noexcept;
  CallbackKey& operator=(CallbackKey&&) = delete;
  CallbackKey(const CallbackKey&) = delete;
  ~CallbackKey();

  // The DER SubjectPublicKeyInfo of the public key (91 bytes, uncompressed point).
  const std::string& spki_der() const { return spki_; }
  // The 64-byte r||s signature of SHA-256(message) with the RFC 6979 nonce.
  AppResult<std::string> sign(std::string_view message) const;

 private:
  CallbackKey() = default;
  std::array<unsigned char, 32> scalar_{};
  std::string spki_;
};

}  // namespace varnica::services::device_pairing
