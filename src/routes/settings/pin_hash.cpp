#include "routes/settings/pin_hash.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace varnica::routes::settings {
namespace {

constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

std::vector<std::string_view> split_dollar(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find('$', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool is_b64(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return true;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<argon2_type> type_of(std::string_view id) {
  if (id == "argon2id") return Argon2_id;
  if (id == "argon2i") return Argon2_i;
  if (id == "argon2d") return Argon2_d;
  return std::nullopt;
}

}  // namespace

AppResult<std::string> hash_pin(std::string_view pin) {
  std::array<unsigned char, kSaltBytes> salt{};
  std::size_t got = 0;
  while (got < salt.size()) {
    const ssize_t n = ::getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::internal(std::string("PIN hashing error: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::vector<char> encoded(
      argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id));
  const int rc =
      argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, pin.data(), pin.size(), salt.data(),
                            salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) {
    return AppError::internal(std::string("PIN hashing error: ") + argon2_error_message(rc));
  }
  return std::string(encoded.data());
}

std::optional<std::string> check_phc_string(std::string_view text) {
  if (text.empty()) return "password hash string is empty";
  auto parts = split_dollar(text);
  if (!parts.front().empty()) return "password hash string must begin with '$'";
  parts.erase(parts.begin());
  if (!type_of(parts.front())) return "unsupported algorithm: " + std::string(parts.front());
  std::size_t i = 1;
  if (i < parts.size() && parts[i].starts_with("v=")) {
    if (!is_digits(parts[i].substr(2))) return "invalid version";
    ++i;
  }
  if (parts.size() != i + 3) return "password hash string has the wrong number of fields";
  bool m = false, t = false, p = false;
  std::string_view params = parts[i];
  while (!params.empty()) {
    const auto comma = params.find(',');
    const std::string_view pair = params.substr(0, comma);
    params = comma == params.npos ? std::string_view() : params.substr(comma + 1);
    const auto eq = pair.find('=');
    if (eq == pair.npos || !is_digits(pair.substr(eq + 1))) return "invalid parameters";
    const std::string_view key = pair.substr(0, eq);
    bool* seen = key == "m" ? &m : key == "t" ? &t : key == "p" ? &p : nullptr;
    if (!seen || *seen) return "invalid parameters";
    *seen = true;
  }
  if (!m || !t || !p) return "missing parameters";
  if (!is_b64(parts[i + 1])) return "invalid salt";
  if (!is_b64(parts[i + 2])) return "invalid hash";
  return std::nullopt;
}

bool verify_pin(std::string_view pin, const std::string& phc) {
  const auto parts = split_dollar(phc);
  if (parts.size() < 2) return false;
  const auto type = type_of(parts[1]);
  if (!type) return false;
  return argon2_verify(phc.c_str(), pin.data(), pin.size(), *type) == ARGON2_OK;
}

}  // namespace varnica::routes::settings
