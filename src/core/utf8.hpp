// UTF-8 checks and lossy decoding of byte strings (file names, PNG text, program output).
// Pure functions, safe from any thread.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace varnica {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the W3C/Unicode recommended practice).
std::string utf8_lossy(std::string_view bytes);

// A JSON string literal (quotes included) of `bytes`: well-formed UTF-8 as it is, escaped
// where JSON needs it, and each byte of an ill-formed sequence as the escape \udcXX, which
// Python's file-system decoding maps back to that byte, so a file name reaches a sidecar
// losslessly.
std::string json_string_escaping_bytes(std::string_view bytes);

// A path's bytes as UTF-8 text for messages and logs, lossily as `utf8_lossy`.
std::string path_text(const std::filesystem::path& path);

}  // namespace varnica
