// Tag names and categories as every tag route and the tagging task see them: the five
// categories, the byte-exact category check and the normalised form of a name typed by a
// user. Pure functions, callable from any thread.
#pragma once
#include "core/app_error.hpp"

#include <array>
#include <string>
#include <string_view>

namespace varnica::services::tags {

// The categories a tag may have, in the order the program lists them.
inline constexpr std::array<std::string_view, 5> kTagCategories = {"general", "character",
                                                                   "copyright", "artist", "meta"};
inline constexpr std::string_view kDefaultTagCategory = "general";

// True iff `text` equals one of kTagCategories byte for byte.
bool is_tag_category(std::string_view text);

// BadRequest "Invalid category: {text}".
AppError invalid_category(std::string_view text);

// Full Unicode lower-casing of the whole text, then every U+0020 replaced by "_"; nothing
// is trimmed and other white space stays.
std::string normalize_tag_name(std::string_view text);

}  // namespace varnica::services::tags
