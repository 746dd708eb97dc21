/*
 * Folds case and trims white space in UTF-8 text. Unicode lower-casing first repairs its input,
 * then decodes it to code points, maps each one and encodes the result again; trimming decodes
 * only at the two ends and returns a view into the caller's text. The ASCII functions work byte by
 * byte and leave bytes outside A-Z as they are.
 */
#include "core/text.hpp"

#include <algorithm>

#include "core/utf8.hpp"

#include <locale.h>
#include <cwctype>
#include <vector>

namespace varnica {
namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings.
locale_t case_locale() {
  // Created once, on first use, and kept for the life of the process. newlocale returns a null
  // locale when C.UTF-8 is not available, so callers must test it before use.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// One code point of well-formed UTF-8 at `i`; advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and the top bits, and each following byte adds six more. For E2
  // 82 AC the length is 3 and the value grows from 0x2 to 0x82 to 0x20AC.
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// The inverse of next_code_point: U+03C3 lies below 0x800 and becomes the two bytes CF 83.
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

}  // namespace

std::string unicode_lower(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  // Decoding everything first lets the sigma rule look at the neighbours on both sides in their
  // original form.
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < valid.size();) cps.push_back(next_code_point(valid, i));
  const locale_t loc = case_locale();
  auto is_letter = [&](char32_t c) { return loc && iswalpha_l(static_cast<wint_t>(c), loc) != 0; };
  std::string out;
  out.reserve(valid.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t c = cps[k];
    // towlower_l maps one character to one character, so the two-character result, i plus the
    // combining dot U+0307, has to be written by hand.
    if (c == U'\u0130') {
      out += "i\xCC\x87";
    } else if (c == U'\u03A3') {
      // Final sigma: after a letter and not before one.
      const bool final =
          k > 0 && is_letter(cps[k - 1]) && !(k + 1 < cps.size() && is_letter(cps[k + 1]));
      append_utf8(out, final ? U'\u03C2' : U'\u03C3');
    } else {
      // Without the locale, the remaining characters pass through unchanged.
      append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t i = begin;
    if (!is_unicode_space(next_code_point(text, i))) break;
    begin = i;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte, so that a whole character is tested.
    // For a trailing U+3000, bytes E3 80 80, `start` moves back two bytes and all three are cut.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_unicode_space(next_code_point(text, i))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first, because std::equal takes its length from `a` alone and would
  // read past a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char ch) {
             return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
           };
           return lower(x) == lower(y);
         });
}

}  // namespace varnica
