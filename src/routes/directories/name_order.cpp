/*
 * Orders directory records by name without regard to case and with digit runs compared as numbers,
 * so "Set 9" comes before "Set 10". A name is repaired to valid UTF-8, lowered character by
 * character and split into text and number parts, and the part lists are compared from left to
 * right.
 */
#include "routes/directories/name_order.hpp"

#include "core/utf8.hpp"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace varnica::routes::directories {
namespace {

// glibc's C.UTF-8 locale knows the Unicode case mappings.
locale_t unicode_locale() {
  // Created once on first use and kept for the whole run. If the locale is missing the handle is
  // null, and `lower` then leaves characters as they are.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes well-formed UTF-8 (names come from JSON text, so they are).
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and the first bits. For C3 A9 the length is 2 and 0x03
    // remains; shifted by 6 and joined with 0x29 it gives U+00E9.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string lower(std::string_view name) {
  locale_t loc = unicode_locale();
  std::string out;
  for (char32_t c : decode(utf8_lossy(name))) {
    // Handled apart because towlower_l returns a single character.
    if (c == U'\u0130') {  // capital I with dot: its full lower case is two characters
      out += "i\xCC\x87";
      continue;
    }
    append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
  }
  return out;
}

// A record without a text name counts as an empty name, whose key has no parts and so sorts before
// all others.
std::string name_of(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("name");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

NameKey name_sort_key(std::string_view name) {
  const std::string text = lower(name);
  NameKey key;
  std::size_t i = 0;
  // Only ASCII digits count; other digits stay in the text parts. "Img012b" becomes "img", 12,
  // "b", so leading zeros make no difference.
  auto digit = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '9'; };
  while (i < text.size()) {
    std::size_t start = i;
    if (digit(i)) {
      std::uint64_t value = 0;
      bool overflow = false;
      while (i < text.size() && digit(i)) {
        auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying whether value * 10 + d would exceed 64 bits. The flag stays set
        // for the rest of the run, and the whole run then counts as 0.
        if (value > (UINT64_MAX - d) / 10) overflow = true;
        value = value * 10 + d;
        ++i;
      }
      key.emplace_back(overflow ? std::uint64_t{0} : value);
    } else {
      while (i < text.size() && !digit(i)) ++i;
      key.emplace_back(text.substr(start, i - start));
    }
  }
  return key;
}

bool directory_name_order(const nlohmann::json& a, const nlohmann::json& b) {
  // variant's < puts index 0 (text) before index 1 (number), as the order wants.
  return name_sort_key(name_of(a)) < name_sort_key(name_of(b));
}

}  // namespace varnica::routes::directories
