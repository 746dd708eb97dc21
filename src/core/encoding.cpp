/*
 * Converts bytes to and from base64 and hexadecimal text. Both base64 forms share one encoder and
 * one strict decoder, differing only in alphabet, and the standard form adds or strips its padding
 * around them. Each decoder builds its lookup table once, on first use.
 */
#include "core/encoding.hpp"

#include <array>
#include <cstdint>

namespace varnica {
namespace {
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_with(const char* alphabet, std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits simply shift out at the top of the accumulator; at most 12 are ever pending.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3f];
    }
  }
  // Pads the leftover bits with zeros on the right: the byte 0x4D gives 19 ("T"), then its last
  // two bits 01 become 010000, 16 ("Q"), hence "TQ".
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

// Maps each byte to its 6-bit value, or to -1 when it is outside the alphabet.
std::array<int, 256> table_of(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

// Unpadded text of the table's alphabet; leftover bits must be zero, so every byte string
// has exactly one accepted encoding.
std::optional<std::string> decode_with(const std::array<int, 256>& table, std::string_view in) {
  // One character beyond a multiple of four carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = table[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "TQ" passes, but "TR" ends in 010001, whose four leftover bits are 0001, and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view in) {
  return encode_with(kB64Url, in);
}

std::optional<std::string> base64url_decode(std::string_view in) {
  static const std::array<int, 256> table = table_of(kB64Url);
  return decode_with(table, in);
}

std::string base64_encode(std::string_view in) {
  std::string out = encode_with(kB64Std, in);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  static const std::array<int, 256> table = table_of(kB64Std);
  if (in.size() % 4 != 0) return std::nullopt;
  // At most two padding signs are stripped; any other "=" fails in the table, so "A===" is
  // refused.
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  return decode_with(table, in.substr(0, in.size() - pad));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

}  // namespace varnica
