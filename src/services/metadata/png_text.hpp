// Reading the text entries (tEXt and uncompressed iTXt chunks) of a PNG file, where image
// generators keep their settings. Stateless; safe on any thread; blocks on file reads.
#pragma once
#include "core/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnica::services::metadata {

// Keyword to text; a later chunk with the same keyword replaced an earlier one.
using PngTextMap = std::map<std::string, std::string>;

// Text chunks longer than this end the walk: a crafted length must not make one extraction
// allocate gigabytes.
inline constexpr std::uint32_t kMaxTextChunkBytes = 64u * 1024 * 1024;

// True when read_png_text_chunks reads the text chunks of `path`: its extension is "png" in any
// letter case. No other file can give generation metadata.
bool is_png_path(const std::string& path);

// The text map of a PNG file. Errors (Io, their message is the text): "File not found:
// {path}", "Failed to open file: {error}", "Failed to read PNG signature: {error}". A path not
// ending in ".png", a file without the PNG signature and damaged or truncated chunks give an empty
// or partial map.
Result<PngTextMap> read_png_text_chunks(const std::string& path);

// The (keyword, text) of one chunk's data, or nothing when it holds no usable entry.
std::optional<std::pair<std::string, std::string>> parse_text_chunk(std::string_view data);
std::optional<std::pair<std::string, std::string>> parse_itxt_chunk(std::string_view data);

}  // namespace varnica::services::metadata
