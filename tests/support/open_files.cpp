/*
 * Resolves the links in /proc/self/fd and keeps the targets below the root.
 */
#include "support/open_files.hpp"

namespace varnica::test {
namespace fs = std::filesystem;

std::vector<std::string> open_files_below(const fs::path& root) {
  // The closing slash keeps "/tmp/ab" from matching the root "/tmp/a".
  const std::string prefix = fs::canonical(root).string() + "/";
  std::vector<std::string> open;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(prefix)) open.push_back(target.string());
  }
  return open;
}

}  // namespace varnica::test
