// The one conversion from a client's text (JSON body, query or route parameter) to a
// file-system path. Pure; callable from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace varnica {

// The path the text names, or nullopt when the text holds a NUL byte: every system call
// would stop reading at the NUL and act on a shorter, different path. Callers answer
// nullopt with their own "does not exist" text before touching the file system.
std::optional<std::filesystem::path> path_from_client(std::string_view text);

}  // namespace varnica
