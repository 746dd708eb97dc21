// The remote server the desktop window works against, as the window last set it. The slot
// may be read and replaced from any thread.
#pragma once
#include <optional>
#include <shared_mutex>
#include <string>

namespace varnica::server {

struct RemoteServerTarget {
  std::string url;
  std::optional<std::string> fallback_url;
  std::optional<std::string> token;
};

// The current target, replaced whole by the window; absent until it sets one.
class RemoteServerSlot {
 public:
  std::optional<RemoteServerTarget> get() const {
    std::shared_lock lock(mu_);
    return target_;
  }
  void set(std::optional<RemoteServerTarget> target) {
    std::unique_lock lock(mu_);
    target_ = std::move(target);
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<RemoteServerTarget> target_;
};

}  // namespace varnica::server
