// UTF-8 checks for texts that come from outside (environment, command line, file names).
// Pure functions; safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace varnica {

// True iff `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace varnica
