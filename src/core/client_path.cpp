/*
 * Converts client text to a path, refusing any embedded NUL byte.
 */
#include "core/client_path.hpp"

namespace varnica {

std::optional<std::filesystem::path> path_from_client(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace varnica
