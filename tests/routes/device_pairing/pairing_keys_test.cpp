/*
 * Exercises the checks a desktop's pairing data must pass: its display name, its two public keys
 * with their fingerprint, and its signed proof. Each test first shows an accepted value, then runs
 * a table of variants that mostly differ from it in one field. The exact message is compared
 * because several checks share status 400, so the message alone shows which one stopped the call.
 */
#include "services/device_pairing/pairing_keys.hpp"

#include "core/encoding.hpp"
#include "routes/device_pairing/pairing_support.hpp"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace varnica::services::device_pairing {
namespace {

using test::DesktopKeys;

// The signing key's SubjectPublicKeyInfo with its point rewritten as 0x02/0x03 X or 0x05 X.
std::string with_point_form(const std::string& der, char form) {
  // The DER ends with the uncompressed point: 0x04, 32 bytes of X, 32 bytes of Y. Byte 64 is the
  // last of Y, and its low bit is the parity that selects 0x02 (even) or 0x03 (odd).
  std::string point = der.substr(der.size() - 65);
  const bool odd = (static_cast<unsigned char>(point[64]) & 1) != 0;
  std::string x = point.substr(1, 32);
  const char lead = form == 'c' ? (odd ? '\x03' : '\x02') : '\x05';
  std::string head = der.substr(0, der.size() - 65);
  // The point shrinks from 65 to 33 bytes, so both enclosing DER lengths must drop by 32: the
  // outer sequence from 89 to 57, and the bit string from 66 to 34. The head's last byte is the
  // bit string's unused-bit count and stays as it is.
  head[1] = static_cast<char>(head[1] - 32);
  head[head.size() - 2] = static_cast<char>(head[head.size() - 2] - 32);
  return head + lead + x;
}

TEST(PairingKeys, DeviceNamesAreTrimmedAndCountedInCharacters) {
  EXPECT_EQ(*validate_device_name("  Office PC \t"), "Office PC");
  std::string eighty, eighty_one;
  // Eighty characters take 240 bytes, so a limit counted in bytes would refuse this name.
  for (int i = 0; i < 80; ++i) eighty += "\xe6\x9c\xba";  // 3 bytes each
  eighty_one = eighty + "\xe6\x9c\xba";
  EXPECT_TRUE(validate_device_name(eighty));
  // Blanks alone trim down to nothing and fail like the empty name.
  for (const std::string& bad : {std::string("   "), std::string(), eighty_one}) {
    auto r = validate_device_name(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Device name must be between 1 and 80 characters");
  }
}

TEST(PairingKeys, KeysAndFingerprintAreCheckedInOrder) {
  const DesktopKeys k = test::make_desktop_keys();
  EXPECT_TRUE(validate_pairing_keys(k.signing_spki, k.encryption_spki, k.fingerprint));
  const std::string der = test::spki_der(k.signing.get());
  for (char form : {'c', 'k'}) {
    // The fingerprint is recomputed from the re-encoded text, since the original one covers a
    // different string.
    const std::string other = base64_encode(with_point_form(der, form));
    EXPECT_TRUE(validate_pairing_keys(other, k.encryption_spki,
                                      pairing_fingerprint(other, k.encryption_spki)))
        << form;
  }
  const auto small_rsa = test::spki_base64(test::make_rsa_key(1024).get());
  std::string url_alphabet = k.signing_spki;
  for (char& c : url_alphabet) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = k.signing_spki;  // 91 bytes: one "=" of padding
  unpadded.pop_back();

  // Rows follow the order of the checks: size, signing key, encryption key, fingerprint. The
  // oversized strings are also bad base64 lengths, so their message shows that size is tested
  // before decoding. The swapped-argument row shows that the fingerprint depends on key order.
  struct Case {
    std::string signing, encryption, fingerprint;
    const char* message;
  } cases[] = {
      {std::string(2049, 'A'), k.encryption_spki, k.fingerprint, "Pairing public key is too large"},
      {k.signing_spki, std::string(4097, 'A'), k.fingerprint, "Pairing public key is too large"},
      {unpadded, k.encryption_spki, k.fingerprint, "Invalid signing public key encoding"},
      {k.signing_spki + "\n", k.encryption_spki, k.fingerprint,
       "Invalid signing public key encoding"},
      {k.encryption_spki, k.encryption_spki, k.fingerprint,
       "Signing key must be a P-256 public key"},
      {k.signing_spki, "not base64!", k.fingerprint, "Invalid encryption public key encoding"},
      {k.signing_spki, k.signing_spki, k.fingerprint, "Encryption key must be an RSA public key"},
      {k.signing_spki, small_rsa, pairing_fingerprint(k.signing_spki, small_rsa),
       "Encryption key must be at least 2048-bit RSA"},
      {k.signing_spki, k.encryption_spki, pairing_fingerprint(k.encryption_spki, k.signing_spki),
       "Desktop key fingerprint does not match its public keys"},
      {k.signing_spki, k.encryption_spki, k.fingerprint + "=",
       "Desktop key fingerprint does not match its public keys"},
  };
  // A key whose base64 has neither "+" nor "/" is unchanged by the swap and would still be valid,
  // so the check runs only when the text differs.
  if (url_alphabet != k.signing_spki) {
    EXPECT_EQ(
        validate_pairing_keys(url_alphabet, k.encryption_spki, k.fingerprint).error().message(),
        "Invalid signing public key encoding");
  }
  for (const auto& c : cases) {
    auto r = validate_pairing_keys(c.signing, c.encryption, c.fingerprint);
    // Has to stop the test on an unexpected success, because the next lines read the error.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().status(), 400);
  }
}

TEST(PairingKeys, ProofsMustBeRawSignaturesOfTheMessageByTheStoredKey) {
  const DesktopKeys k = test::make_desktop_keys();
  const std::string good = test::sign_raw(k.signing.get(), "challenge-text");
  EXPECT_TRUE(verify_pairing_proof(k.signing_spki, "challenge-text", good));
  const auto other_key = test::make_p256_key();
  // The length is right at 64 bytes, but r is zero, and ECDSA needs r and s to be at least 1.
  const std::string zero_r = base64url_encode(std::string(32, '\0') + std::string(32, '\x01'));
  // Status 400 marks input that can't be used as a key or signature; 401 marks a well-formed
  // signature that doesn't verify for this message and key.
  struct Case {
    std::string spki, proof;
    int status;
    const char* message;
  } cases[] = {
      {k.encryption_spki, good, 400, "Invalid stored pairing public key"},
      {k.signing_spki, good + "=", 400, "Invalid pairing proof encoding"},
      {k.signing_spki, base64url_encode(std::string(70, '\x30')), 400, "Invalid pairing proof"},
      {k.signing_spki, zero_r, 400, "Invalid pairing proof"},
      {k.signing_spki, test::sign_raw(k.signing.get(), "other"), 401,
       "Desktop proof-of-possession failed"},
      {k.signing_spki, test::sign_raw(other_key.get(), "challenge-text"), 401,
       "Desktop proof-of-possession failed"},
  };
  for (const auto& c : cases) {
    auto r = verify_pairing_proof(c.spki, "challenge-text", c.proof);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().status(), c.status);
  }
  EXPECT_TRUE(constant_time_eq("", ""));
  // Inputs of different length compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_eq("a", "ab"));
}

}  // namespace
}  // namespace varnica::services::device_pairing
