/*
 * Validates the desktop's keys and checks its proof of possession with OpenSSL. Key texts are
 * base64 decoded, then parsed strictly: the P-256 signing key by comparing its DER bytes, the RSA
 * key by decoding and re-encoding it. Both validation and proof checking go through the same point
 * parser, which brings the accepted point forms to one uncompressed form. The proof check then
 * rebuilds a key from that point and verifies the signature with it.
 */
#include "services/device_pairing/pairing_keys.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "services/device_pairing/ec_handles.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>

namespace varnica::services::device_pairing {
namespace {

// This and the next limit count characters of base64 text and are applied before any decoding.
constexpr std::size_t kMaxSigningKey = 2048;
constexpr std::size_t kMaxEncryptionKey = 4096;
constexpr std::size_t kMaxNameChars = 80;

// SEQUENCE { OID id-ecPublicKey, OID prime256v1 }, the algorithm of every P-256 key.
constexpr unsigned char kP256Algorithm[] = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
                                            0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Built on the first call and shared from then on; C++ makes that initialization thread-safe.
// Callers borrow the pointer and must not free it.
const EC_GROUP* p256() {
  static const std::unique_ptr<EC_GROUP, GroupFree> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group.get();
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is 0xC3 0xA9 and counts
// as 1. It does not check that the text is valid UTF-8.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The uncompressed point (0x04 X Y) of a DER P-256 SubjectPublicKeyInfo whose point is
// uncompressed, compressed (0x02/0x03 X) or compact (0x05 X: the smaller root of y).
std::optional<std::string> p256_point(std::string_view der) {
  const auto* d = reinterpret_cast<const unsigned char*>(der.data());
  constexpr std::size_t alg = sizeof kP256Algorithm;
  // The minimum size makes the fixed offsets below readable. One length byte is enough: an
  // uncompressed key has 2 + 21 + 3 + 65 = 91 bytes, so d[1] must be 89.
  if (der.size() < 2 + alg + 3 || d[0] != 0x30 || d[1] != der.size() - 2) return std::nullopt;
  // Comparing the whole encoded algorithm rules out other curves and curves given by explicit
  // parameters.
  if (std::string_view(der.data() + 2, alg) !=
      std::string_view(reinterpret_cast<const char*>(kP256Algorithm), alg))
    return std::nullopt;
  const std::size_t at = 2 + alg;
  // A BIT STRING with no unused bits must fill the rest exactly: for 91 bytes, at is 23 and the
  // length byte must be 66.
  if (d[at] != 0x03 || d[at + 1] != der.size() - at - 2 || d[at + 2] != 0x00) return std::nullopt;
  std::string point(der.substr(at + 3));
  const auto first = point.empty() ? 0 : static_cast<unsigned char>(point[0]);
  if (!((first == 0x04 && point.size() == 65) ||
        ((first == 0x02 || first == 0x03 || first == 0x05) && point.size() == 33)))
    return std::nullopt;

  Point pt(EC_POINT_new(p256()));
  if (!pt) return std::nullopt;
  if (first == 0x05) {
    Bn x(BN_bin2bn(reinterpret_cast<const unsigned char*>(point.data()) + 1, 32, nullptr));
    Bn y(BN_new()), p(BN_new()), other(BN_new());
    if (!x || !y || !p || !other) return std::nullopt;
    // Bit 0 asks for the even root y. The other root is p - y, and because p is odd it has the
    // opposite parity, so bit 1 selects it when it is smaller. With a toy p of 23 and y of 18, the
    // other root is 5, and the odd one is taken.
    if (EC_POINT_set_compressed_coordinates(p256(), pt.get(), x.get(), 0, nullptr) != 1)
      return std::nullopt;
    EC_POINT_get_affine_coordinates(p256(), pt.get(), nullptr, y.get(), nullptr);
    EC_GROUP_get_curve(p256(), p.get(), nullptr, nullptr, nullptr);
    BN_sub(other.get(), p.get(), y.get());
    if (BN_cmp(other.get(), y.get()) < 0 &&
        EC_POINT_set_compressed_coordinates(p256(), pt.get(), x.get(), 1, nullptr) != 1)
      return std::nullopt;
  } else if (EC_POINT_oct2point(p256(), pt.get(),
                                reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                                nullptr) != 1) {
    return std::nullopt;
  }
  if (EC_POINT_is_at_infinity(p256(), pt.get()) ||
      EC_POINT_is_on_curve(p256(), pt.get(), nullptr) != 1)
    return std::nullopt;
  std::string out(65, '\0');
  if (EC_POINT_point2oct(p256(), pt.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr) != 65)
    return std::nullopt;
  return out;
}

// The verifying key of an uncompressed P-256 point.
Pkey p256_key(const std::string& point) {
  // 0x59 is 89, the 21 algorithm bytes plus a 68-byte BIT STRING. The explicit lengths matter: the
  // later literal ends in a zero byte that would otherwise be dropped.
  std::string der("\x30\x59", 2);
  der.append(reinterpret_cast<const char*>(kP256Algorithm), sizeof kP256Algorithm);
  der.append("\x03\x42\x00", 3);
  der += point;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Bits of the modulus of a sound RSA public key in canonical DER, else nothing.
std::optional<int> rsa_modulus_bits(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it parsed, so any other end position means trailing bytes.
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return std::nullopt;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::nullopt;
  // Re-encoding must give the same bytes: rsaEncryption with NULL parameters, strict DER.
  unsigned char* again = nullptr;
  const int len = i2d_PUBKEY(key.get(), &again);
  const bool same = len > 0 && std::string_view(reinterpret_cast<char*>(again),
                                                static_cast<std::size_t>(len)) == der;
  OPENSSL_free(again);
  if (!same) return std::nullopt;
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // Each call allocates a new number that Bn takes over below; a failed call leaves its pointer
  // null, which the check after it catches.
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw);
  Bn n(n_raw), e(e_raw);
  if (!n || !e) return std::nullopt;
  const int bits = BN_num_bits(n.get());
  if (!BN_is_odd(n.get()) || BN_cmp(n.get(), e.get()) <= 0 || bits > 4096) return std::nullopt;
  // Allows odd exponents from 3 (2 bits) up to 33 bits; 65537 has 17 bits, while 1 is refused.
  if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) > 33 || BN_num_bits(e.get()) < 2)
    return std::nullopt;
  return bits;
}

}  // namespace

AppResult<std::string> validate_device_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_space(name);
  const std::size_t n = code_points(trimmed);
  if (n == 0 || n > kMaxNameChars)
    return AppError::bad_request("Device name must be between 1 and 80 characters");
  return std::string(trimmed);
}

AppResult<void> validate_pairing_keys(std::string_view signing_spki,
                                      std::string_view encryption_spki,
                                      std::string_view fingerprint) {
  // Sizes come first so that oversized text is never decoded or parsed.
  if (signing_spki.size() > kMaxSigningKey || encryption_spki.size() > kMaxEncryptionKey)
    return AppError::bad_request("Pairing public key is too large");
  const auto signing = base64_decode(signing_spki);
  if (!signing) return AppError::bad_request("Invalid signing public key encoding");
  if (!p256_point(*signing)) return AppError::bad_request("Signing key must be a P-256 public key");
  const auto encryption = base64_decode(encryption_spki);
  if (!encryption) return AppError::bad_request("Invalid encryption public key encoding");
  const auto bits = rsa_modulus_bits(*encryption);
  if (!bits) return AppError::bad_request("Encryption key must be an RSA public key");
  // The upper limit of 4096 bits is enforced in rsa_modulus_bits, where a larger key yields no bit
  // count and gets the previous message.
  if (*bits < 2048) return AppError::bad_request("Encryption key must be at least 2048-bit RSA");
  // The fingerprint covers the base64 text as sent, not the decoded keys, so the same key written
  // differently would not match.
  if (!constant_time_eq(pairing_fingerprint(signing_spki, encryption_spki), fingerprint))
    return AppError::bad_request("Desktop key fingerprint does not match its public keys");
  return {};
}

std::string pairing_fingerprint(std::string_view signing_spki, std::string_view encryption_spki) {
  std::string input(signing_spki);
  // The separator fixes where the first key ends; without it "ab" with "c" would hash like "a"
  // with "bc".
  input += '\0';
  input += encryption_spki;
  return base64url_encode(sha256(input));
}

AppResult<std::string> random_pairing_token() {
  auto bytes = random_bytes(32);
  if (!bytes) return AppError::internal("No random bytes available for a pairing token");
  return base64url_encode(*bytes);
}

std::string pairing_secret_digest(std::string_view secret) {
  return sha256(secret);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  return constant_time_equal(a, b);
}

AppResult<void> verify_pairing_proof(std::string_view stored_spki, std::string_view message,
                                     std::string_view proof) {
  const auto der = base64_decode(stored_spki);
  const auto point = der ? p256_point(*der) : std::nullopt;
  // A failure in decoding, point parsing or key building ends up as a null key, so one check
  // covers all three.
  Pkey key = point ? p256_key(*point) : nullptr;
  if (!key) return AppError::bad_request("Invalid stored pairing public key");
  const auto raw = base64url_decode(proof);
  if (!raw) return AppError::bad_request("Invalid pairing proof encoding");
  if (raw->size() != 64) return AppError::bad_request("Invalid pairing proof");

  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  Bn r(BN_bin2bn(bytes, 32, nullptr)), s(BN_bin2bn(bytes + 32, 32, nullptr));
  const BIGNUM* order = EC_GROUP_get0_order(p256());
  // ECDSA requires r and s to lie between 1 and the group order minus 1.
  if (!r || !s || BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), order) >= 0 ||
      BN_cmp(s.get(), order) >= 0)
    return AppError::bad_request("Invalid pairing proof");
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // On success the signature owns r and s. On failure they still belong to the Bn owners, so only
  // the empty signature is freed.
  if (!sig || ECDSA_SIG_set0(sig, r.get(), s.get()) != 1) {
    ECDSA_SIG_free(sig);
    return AppError::internal("Failed to read the pairing proof");
  }
  // Ownership has passed to sig; without these releases both numbers would be freed twice.
  r.release();
  s.release();
  unsigned char* sig_der = nullptr;
  // The proof arrives as plain r and s, but EVP_DigestVerify expects a DER signature.
  const int sig_len = i2d_ECDSA_SIG(sig, &sig_der);
  ECDSA_SIG_free(sig);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a missing encoding or context is never used.
  // EVP_DigestVerify hashes the message itself, so callers pass the plain text.
  const bool ok =
      sig_len > 0 && ctx &&
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx, sig_der, static_cast<std::size_t>(sig_len),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(sig_der);
  if (!ok) return AppError::unauthorized("Desktop proof-of-possession failed");
  return {};
}

// Reads the wall clock, which can be set back, so successive values need not increase.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace varnica::services::device_pairing
