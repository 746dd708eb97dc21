#include "shell/asset_scope.hpp"

#include <algorithm>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;

// The lexical normal form without a trailing separator, so that "a/b/" and "a/./b" match "a/b".
fs::path normal_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// True iff `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& outer, const fs::path& inner) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

}  // namespace

Result<void> AssetScope::allow_directory(const fs::path& folder, bool recursive) {
  if (folder.empty()) return Error::other("an empty path cannot be allowed");
  if (!folder.is_absolute()) {
    return Error::other("only absolute paths can be allowed: " + folder.string());
  }
  std::lock_guard lock(mutex_);
  grants_.push_back({normal_form(folder), recursive});
  return ok();
}

bool AssetScope::is_allowed(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  const fs::path target = normal_form(path);
  std::lock_guard lock(mutex_);
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
    if (g.recursive) return within(g.folder, target);
    return target == g.folder || target.parent_path() == g.folder;
  });
}

}  // namespace varnica::shell
