// Text folding: full Unicode lower-casing and trimming (tag, folder and directory names), and
// ASCII-only folding for orders that must agree with SQLite's LOWER. Pure functions, callable
// from any thread.
#pragma once
#include <string>
#include <string_view>

namespace varnica {

// Full Unicode lower-casing (capital I with dot becomes two characters, a word-final capital
// sigma becomes the final sigma). Ill-formed UTF-8 is replaced by U+FFFD first.
std::string unicode_lower(std::string_view text);

// A-Z to a-z, every other byte unchanged: what SQLite's built-in LOWER does.
std::string ascii_lower(std::string_view text);

// Equal when they differ at most in the case of ASCII letters (header names, schemes).
bool iequals(std::string_view a, std::string_view b);

// `text` without the blanks and tabs at either end (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace varnica
