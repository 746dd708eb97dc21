/*
 * Checks callback signing against fixed and independent references. One test loads a known scalar
 * and compares the public point and raw signatures with published vectors, which works because
 * signing is deterministic. The other generates keys and passes the signature through the pairing
 * proof check, so both sides must agree on encodings.
 */
#include "services/device_pairing/callback_key.hpp"

#include "core/encoding.hpp"
#include "services/device_pairing/pairing_keys.hpp"

#include <gtest/gtest.h>

namespace varnica::services::device_pairing {
namespace {

// Turns each pair of hex digits into one byte, so 64 digits give a 32-byte scalar. An odd last
// digit is dropped, and std::stoi throws on a pair that doesn't start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 6979 appendix A.2.5, ECDSA over P-256 with SHA-256.
TEST(CallbackKey, SignsTheRfc6979KnownAnswers) {
  auto key = CallbackKey::from_scalar(
      unhex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
  ASSERT_TRUE(key);
  // Skips 26 bytes of DER header and the 0x04 point prefix, leaving X then Y, 64 bytes.
  EXPECT_EQ(hex_encode(key->spki_der().substr(27)),
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  EXPECT_EQ(hex_encode(*key->sign("sample")),
            "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_EQ(hex_encode(*key->sign("test")),
            "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
            "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
}

TEST(CallbackKey, FreshKeysSignDeterministicallyAndVerifyIndependently) {
  auto a = CallbackKey::generate();
  auto b = CallbackKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->spki_der(), b->spki_der());
  EXPECT_EQ(a->spki_der().size(), 91u);
  EXPECT_EQ(base64_encode(a->spki_der()).size(), 124u);
  const auto sig = a->sign("message");
  EXPECT_EQ(*sig, *a->sign("message"));
  // Checked by OpenSSL's own verifier through the proof check.
  EXPECT_TRUE(
      verify_pairing_proof(base64_encode(a->spki_der()), "message", base64url_encode(*sig)));
  // Same message and signature under the other key, so only the key can cause the refusal.
  EXPECT_FALSE(
      verify_pairing_proof(base64_encode(b->spki_der()), "message", base64url_encode(*sig)));
}

}  // namespace
}  // namespace varnica::services::device_pairing
