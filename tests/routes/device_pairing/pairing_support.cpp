/*
 * Builds OpenSSL key pairs and derives from them the texts that a pairing exchange carries.
 * make_desktop_keys makes both keys first, then their base64 SPKI texts, then a fingerprint hashed
 * over those texts, so its assignments must stay in that order. sign_raw works on its own and
 * needs a P-256 key, because it splits the signature into two 32-byte halves.
 */
#include "routes/device_pairing/pairing_support.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace varnica::test {

void PkeyDeleter::operator()(EVP_PKEY* k) const {
  EVP_PKEY_free(k);
}

PkeyPtr make_p256_key() {
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

PkeyPtr make_rsa_key(int bits) {
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

std::string spki_der(EVP_PKEY* key) {
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, so the bytes are copied out before
  // OPENSSL_free releases it.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) throw std::runtime_error("i2d_PUBKEY failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string spki_base64(EVP_PKEY* key) {
  return base64_encode(spki_der(key));
}

std::string sign_raw(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  // The length from the first call is only an upper bound, since a DER ECDSA signature varies in
  // size. The second call writes the real length to len, which is why the parse below uses len and
  // not der.size().
  std::string der(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  unsigned char raw[64];
  // Padding keeps each half at a fixed offset: an r that needs only 31 bytes gets one leading zero
  // byte.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return base64url_encode(std::string_view(reinterpret_cast<char*>(raw), 64));
}

DesktopKeys make_desktop_keys() {
  DesktopKeys k;
  k.signing = make_p256_key();
  k.encryption = make_rsa_key(2048);
  k.signing_spki = spki_base64(k.signing.get());
  k.encryption_spki = spki_base64(k.encryption.get());
  // The NUL cannot occur in base64, so it marks where one key text ends and the other begins. The
  // hash covers the base64 texts, not the DER bytes.
  k.fingerprint =
      base64url_encode(sha256(k.signing_spki + std::string(1, '\0') + k.encryption_spki));
  return k;
}

}  // namespace varnica::test
