// Path rules of the tag-file runs: real paths, containment by components, the same-stem
// sidecar name of a media file and the byte key that tells whether two sidecar names are one
// file. Paths are raw bytes; bytes that are not UTF-8 stay distinct in keys (each becomes the
// lone surrogate U+DC80 to U+DCFF) and only turn into U+FFFD in answer texts. Pure functions
// except real_path, which asks the file system; all safe from any thread.
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace varnica::services::wd14 {

// Every link followed, absolute; the system's text on failure.
Result<std::filesystem::path, std::string> real_path(const std::filesystem::path& path);

// Whether `path` equals `root` or lies below it, compared component by component.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The media path with its file name's extension replaced by "txt": the extension follows the
// last "." that is not the name's first character; a name without one gets ".txt" added.
std::filesystem::path derived_sidecar_path(const std::filesystem::path& media_path);

// The path's UTF-16 code units, two bytes each, low byte first; with `fold_ascii_case` the
// units of "A" to "Z" become those of "a" to "z". Compared as bytes, a proper prefix first.
std::string sidecar_key(const std::filesystem::path& path, bool fold_ascii_case);

// Whether the UTF-8 text holds a character from U+0000 to U+001F or from U+007F to U+009F.
bool has_control_character(std::string_view text);

// `text` as a quoted literal for messages: in double quotes, a double quote and a backslash
// each after a backslash, tab, carriage return, line feed and NUL as \t, \r, \n and \0, other
// control characters and the line and paragraph separators as \u{hex}. Bytes that are not
// UTF-8 become U+FFFD first.
std::string quoted_literal(std::string_view text);

}  // namespace varnica::services::wd14
