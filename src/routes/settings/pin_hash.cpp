/*
 * Hashes a PIN, checks the form of a stored hash and compares a PIN with it. The hashing and
 * comparing are done by the Argon2 helpers; the code here adds a parser that names what is wrong
 * with a stored string. Callers run that parser before verify_pin, which answers a bare false for
 * a damaged hash and a wrong PIN alike.
 */
#include "routes/settings/pin_hash.hpp"

#include "core/argon2_hash.hpp"

#include <cctype>
#include <vector>

namespace varnica::routes::settings {
namespace {

// Empty pieces are kept: "$a$b" gives "", "a" and "b", which lets the caller recognise the leading
// '$'. The pieces are views into `text` and must not outlive it.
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

// Padding is refused: PHC strings carry base64 without '='.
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

}  // namespace

AppResult<std::string> hash_pin(std::string_view pin) {
  auto hash = argon2_hash(pin);
  if (!hash) return AppError::internal("PIN hashing error: " + hash.error().message);
  return std::move(*hash);
}

std::optional<std::string> check_phc_string(std::string_view text) {
  if (text.empty()) return "password hash string is empty";
  auto parts = split_dollar(text);
  if (!parts.front().empty()) return "password hash string must begin with '$'";
  // The text is not empty and its first piece is, so it begins with '$' and has at least two
  // pieces. One remains after the erase, which makes front() valid below.
  parts.erase(parts.begin());
  if (!is_argon2_variant(parts.front()))
    return "unsupported algorithm: " + std::string(parts.front());
  // Index of the parameter field: 1 without a version, 2 with one. For
  // "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" five pieces remain and i becomes 2, so 2 + 3
  // matches; without the version it is 1 + 3 = 4.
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
    // is_digits refuses empty text, so "m=" fails just as "m" and "m=x" do.
    if (eq == pair.npos || !is_digits(pair.substr(eq + 1))) return "invalid parameters";
    const std::string_view key = pair.substr(0, eq);
    // The keys may come in any order. An unknown key yields null and a repeated one finds its flag
    // already set; both are refused.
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
  return argon2_verify_phc(pin, phc).outcome == Argon2Outcome::Match;
}

}  // namespace varnica::routes::settings
