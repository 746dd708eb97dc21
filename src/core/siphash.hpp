// SipHash-1-3 under the all-zero key: one compression round per word, three at the end.
// Pure functions, inline for the per-pixel callers; safe from any thread.
#pragma once
#include <cstdint>
#include <string_view>

namespace varnica {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;

  static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// The hash of one 8-byte little-endian word.
inline std::uint64_t siphash13_u64(std::uint64_t word) {
  SipState s;
  s.compress(word);
  s.compress(std::uint64_t{8} << 56);  // message length, no leftover bytes
  return s.finish();
}

// The hash of `data`.
inline std::uint64_t siphash13(std::string_view data) {
  SipState s;
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t(std::uint8_t(data[i + b])) << (8 * b);
    s.compress(m);
  }
  std::uint64_t last = std::uint64_t(data.size() & 0xff) << 56;
  for (std::size_t b = 0; b < data.size() - full; ++b)
    last |= std::uint64_t(std::uint8_t(data[full + b])) << (8 * b);
  s.compress(last);
  return s.finish();
}

}  // namespace varnica
