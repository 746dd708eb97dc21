// The asset-protocol scope: the allow-list of folders whose files the window's web view may
// load straight from disk. Grants come from start-up, the watcher and the directory routes;
// the shell consults it for every asset request. Thread-safe.
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <mutex>
#include <vector>

namespace varnica::shell {

class AssetScope {
 public:
  // Allows `folder` itself and, when `recursive`, every file and folder below it at any
  // depth (else only its direct entries). Fails for a path that cannot be matched reliably:
  // an empty or relative path. Granting a folder twice is harmless.
  Result<void> allow_directory(const std::filesystem::path& folder, bool recursive);

  // True iff `path` (absolute) lies inside an allowed folder as granted.
  bool is_allowed(const std::filesystem::path& path) const;

 private:
  struct Grant {
    std::filesystem::path folder;
    bool recursive;
  };
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
};

}  // namespace varnica::shell
