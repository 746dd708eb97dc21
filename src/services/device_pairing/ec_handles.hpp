#pragma once

// Owners of the OpenSSL numbers and curve points the pairing keys are made of. A number is
// cleared before it is freed: some of them are private keys.
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

namespace varnica::services::device_pairing {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

}  // namespace varnica::services::device_pairing
