// A desktop's pairing keys made by the test with OpenSSL: a P-256 signing key, an RSA
// encryption key, their texts as a desktop sends them and signatures in the raw r||s form.
#pragma once
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace varnica::test {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

PkeyPtr make_p256_key();
PkeyPtr make_rsa_key(int bits);
// Standard base64 of the key's DER SubjectPublicKeyInfo.
std::string spki_base64(EVP_PKEY* key);
// The raw DER SubjectPublicKeyInfo.
std::string spki_der(EVP_PKEY* key);
// base64url of the 64-byte r||s ECDSA P-256/SHA-256 signature of `message`.
std::string sign_raw(EVP_PKEY* key, std::string_view message);

struct DesktopKeys {
  PkeyPtr signing;
  PkeyPtr encryption;
  std::string signing_spki;
  std::string encryption_spki;
  std::string fingerprint;
};
DesktopKeys make_desktop_keys();

}  // namespace varnica::test
