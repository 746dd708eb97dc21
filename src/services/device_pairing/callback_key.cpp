/*
 * Makes P-256 keys and signs messages with them by deterministic ECDSA, using OpenSSL's big-number
 * and curve calls. A random scalar goes through the same path as a given one, so both get the same
 * range check and their public point is derived in one place. Signing takes its nonce from the
 * scalar and the message digest alone, so it needs no random source and repeats the same signature
 * for the same message. Each operation builds its own OpenSSL context, and signing leaves the key
 * unchanged.
 */
#include "services/device_pairing/callback_key.hpp"

#include "core/crypto.hpp"
#include "services/device_pairing/ec_handles.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace varnica::services::device_pairing {
namespace {

// These 26 bytes go before the 65-byte uncompressed point to make the 91-byte encoded public key,
// so the point format chosen in from_scalar must stay in step with them.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Made anew in each call because a BN_CTX must not be shared between threads. Either allocation
// can give null, so ok() comes before any use.
struct Ctx {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX* bn = BN_CTX_new();
  ~Ctx() {
    EC_GROUP_free(group);
    BN_CTX_free(bn);
  }
  bool ok() const { return group && bn; }
};

Bn bn_of(const unsigned char* bytes, std::size_t n) {
  return Bn(BN_bin2bn(bytes, static_cast<int>(n), nullptr));
}
Bn bn_of(std::string_view s) {
  return bn_of(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Zero and values from the order upwards are refused, both for private scalars and for nonces.
bool in_range(const BIGNUM* k, const BIGNUM* order) {
  return !BN_is_zero(k) && BN_cmp(k, order) < 0;
}

// Pads on the left to a fixed width: the value 5 becomes 31 zero bytes and then 0x05. Callers pass
// values below the 256-bit order, which fit.
std::string bytes32(const BIGNUM* v) {
  std::string out(32, '\0');
  BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

AppError key_error() {
  return AppError::internal("Failed to compute the callback proof key");
}

}  // namespace

AppResult<CallbackKey> CallbackKey::generate() {
  Ctx ctx;
  if (!ctx.ok()) return key_error();
  const BIGNUM* order = EC_GROUP_get0_order(ctx.group);
  // A draw out of range is replaced by a new one; reducing it modulo the order would favour small
  // scalars.
  for (;;) {
    auto bytes = random_bytes(32);
    if (!bytes) return AppError::internal("No random bytes available for the callback key");
    Bn k = bn_of(*bytes);
    const bool usable = k && in_range(k.get(), order);
    // Done before the result is tested, so rejected draws are wiped too.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (usable) {
      auto key = from_scalar(bytes32(k.get()));
      return key;
    }
  }
}

AppResult<CallbackKey> CallbackKey::from_scalar(std::string_view scalar32) {
  Ctx ctx;
  if (!ctx.ok() || scalar32.size() != 32) return key_error();
  Bn d = bn_of(scalar32);
  if (!d || !in_range(d.get(), EC_GROUP_get0_order(ctx.group))) return key_error();
  Point pub(EC_POINT_new(ctx.group));
  std::string point(65, '\0');
  if (!pub || EC_POINT_mul(ctx.group, pub.get(), d.get(), nullptr, nullptr, ctx.bn) != 1 ||
      EC_POINT_point2oct(ctx.group, pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), 65, ctx.bn) != 65)
    return AppError::internal("Failed to encode callback proof key");
  CallbackKey key;
  std::copy(scalar32.begin(), scalar32.end(), key.scalar_.begin());
  key.spki_ = std::string(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix) + point;
  return key;
}

CallbackKey::CallbackKey(CallbackKey&& other) noexcept
    : scalar_(other.scalar_), spki_(std::move(other.spki_)) {
  // Moving an array only copies it, so the source is zeroed here and must not sign afterwards.
  OPENSSL_cleanse(other.scalar_.data(), other.scalar_.size());
}

CallbackKey::~CallbackKey() {
  OPENSSL_cleanse(scalar_.data(), scalar_.size());
}

AppResult<std::string> CallbackKey::sign(std::string_view message) const {
  Ctx ctx;
  if (!ctx.ok()) return key_error();
  const BIGNUM* order = EC_GROUP_get0_order(ctx.group);
  const std::string x(reinterpret_cast<const char*>(scalar_.data()), scalar_.size());
  const std::string h1 = sha256(message);
  // bits2octets(h1): the digest as an integer reduced mod n (qlen = hlen = 256).
  Bn e = bn_of(h1);
  if (!e) return key_error();
  // One subtraction is enough, because the digest is below 2^256 and twice the order is above it.
  if (BN_cmp(e.get(), order) >= 0) BN_sub(e.get(), e.get(), order);
  const std::string h_octets = bytes32(e.get());

  // RFC 6979 section 3.2: HMAC-DRBG over SHA-256 keyed by the private key and the digest.
  std::string v(32, '\x01'), k(32, '\0');
  k = hmac_sha256(k, v + '\x00' + x + h_octets);
  v = hmac_sha256(k, v);
  k = hmac_sha256(k, v + '\x01' + x + h_octets);
  v = hmac_sha256(k, v);
  Bn nonce;
  // One HMAC output is 32 bytes, as long as the order, so it forms a whole candidate. After a
  // rejected one, k and v must both advance to keep to the RFC's nonce sequence.
  for (;;) {
    v = hmac_sha256(k, v);
    nonce = bn_of(v);
    if (nonce && in_range(nonce.get(), order)) break;
    k = hmac_sha256(k, v + '\x00');
    v = hmac_sha256(k, v);
  }
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(v.data(), v.size());

  // r = (kG).x mod n; s = k^-1 (e + r d) mod n.
  Point kg(EC_POINT_new(ctx.group));
  Bn gx(BN_new()), r(BN_new()), s(BN_new()), kinv(BN_new()), d = bn_of(x);
  // The order matters: s holds r*d, then gains e, then is multiplied by the inverse nonce. The
  // first failing step, or a zero r or s, ends in the error.
  if (!kg || !gx || !r || !s || !kinv || !d ||
      EC_POINT_mul(ctx.group, kg.get(), nonce.get(), nullptr, nullptr, ctx.bn) != 1 ||
      EC_POINT_get_affine_coordinates(ctx.group, kg.get(), gx.get(), nullptr, ctx.bn) != 1 ||
      BN_nnmod(r.get(), gx.get(), order, ctx.bn) != 1 ||
      BN_mod_mul(s.get(), r.get(), d.get(), order, ctx.bn) != 1 ||
      BN_mod_add(s.get(), s.get(), e.get(), order, ctx.bn) != 1 ||
      !BN_mod_inverse(kinv.get(), nonce.get(), order, ctx.bn) ||
      BN_mod_mul(s.get(), s.get(), kinv.get(), order, ctx.bn) != 1 || BN_is_zero(r.get()) ||
      BN_is_zero(s.get()))
    return key_error();
  // Both halves are padded, so the signature always splits at byte 32.
  return bytes32(r.get()) + bytes32(s.get());
}

}  // namespace varnica::services::device_pairing
