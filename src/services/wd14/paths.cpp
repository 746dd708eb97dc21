/*
 * Holds the path and text rules that decide which sidecar belongs to a media file, whether two
 * sidecar names are the same, and how a name appears in a message. sidecar_key and quoted_literal
 * both walk their text through utf8_sequence, which reports ill-formed input as length 0; the key
 * then keeps the raw byte, while the literal has such bytes replaced beforehand.
 */
#include "services/wd14/paths.hpp"

#include "core/errno_text.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace varnica::services::wd14 {
namespace fs = std::filesystem;
namespace {

// The code point of the UTF-8 sequence at `i` and its length, or 0 when it is ill-formed.
std::size_t utf8_sequence(const std::string& s, std::size_t i, char32_t& out) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and let them pass as
  // ASCII.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length and the first bits; `min` is the smallest code point that needs
  // that length. C0 80 decodes to 0, below 0x80, and is refused as overlong.
  if ((c & 0xE0) == 0xC0)
    len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    len = 4, cp = c & 0x07, min = 0x10000;
  else
    return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refusing encoded surrogates keeps keys distinct: ED B2 80 would otherwise decode to U+DC80,
  // the unit that stands for a lone byte 80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void put_unit(std::string& key, char16_t unit, bool fold) {
  if (fold && unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + (u'a' - u'A'));
  key.push_back(static_cast<char>(unit & 0xFF));
  key.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

Result<fs::path, std::string> real_path(const fs::path& path) {
  using Out = Result<fs::path, std::string>;
  if (path.empty()) return Out(boost::system::in_place_error, errno_text(ENOENT));
  // With a null buffer realpath allocates the result, which must be released with free. The path
  // has to exist, or the call fails.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return Out(boost::system::in_place_error, errno_text(errno));
  return Out(boost::system::in_place_value, resolved.get());
}

// Whole components are compared, so "/a/bc" is not inside "/a/b". A ".." is not resolved, so both
// paths should already be real ones.
bool path_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path derived_sidecar_path(const fs::path& media_path) {
  const std::string& s = media_path.native();
  const std::size_t slash = s.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = s.rfind('.');
  // The dot must come after the name's first character: "/d.x/clip" becomes "/d.x/clip.txt",
  // ".clip" becomes ".clip.txt", and "a.b.png" becomes "a.b.txt".
  if (dot != std::string::npos && dot > name_start) return fs::path(s.substr(0, dot + 1) + "txt");
  return fs::path(s + ".txt");
}

std::string sidecar_key(const fs::path& path, bool fold_ascii_case) {
  const std::string& s = path.native();
  std::string key;
  // Enough for any path, since no input byte yields more than one two-byte unit.
  key.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) {
      // A byte outside UTF-8 stands for itself, as Python's file-system decoding writes it.
      put_unit(key, static_cast<char16_t>(0xDC00 | static_cast<unsigned char>(s[i])), false);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      put_unit(key, static_cast<char16_t>(0xD800 + (cp >> 10)), false);
      put_unit(key, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)), false);
    } else {
      put_unit(key, static_cast<char16_t>(cp), fold_ascii_case);
    }
    i += len;
  }
  return key;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

std::string quoted_literal(std::string_view text) {
  // The loop relies on this step: in valid text `len` is at least 1, whereas a length of 0 would
  // never advance `i`.
  const std::string valid = utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(valid, i, cp);
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(valid, i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace varnica::services::wd14
