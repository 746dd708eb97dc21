// What this process holds open, read from /proc/self/fd.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace varnica::test {

// The paths of the files below `root` (links resolved) that the process has open.
std::vector<std::string> open_files_below(const std::filesystem::path& root);

}  // namespace varnica::test
