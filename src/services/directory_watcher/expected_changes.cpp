/*
 * Keeps a counted set of paths under one mutex: expect() adds a holder per path, the guard's
 * destructor takes it back through release(), and is_expected() sweeps out old entries before it
 * looks up.
 */
#include "services/directory_watcher/expected_changes.hpp"

namespace varnica::services::directory_watcher {

ExpectedChanges::Guard::~Guard() {
  // A moved-from guard has a null owner, so its paths are released only once.
  if (owner_) owner_->release(paths_);
}

ExpectedChanges::Guard ExpectedChanges::expect(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  for (const std::string& p : paths) ++entries_[p].holders;
  return Guard(*this, std::move(paths));
}

void ExpectedChanges::release(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  const auto until = std::chrono::steady_clock::now() + grace_;
  for (const std::string& p : paths) {
    Entry& e = entries_[p];
    if (e.holders > 0) --e.holders;
    e.until = until;
  }
}

bool ExpectedChanges::is_expected(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {  // drop what has expired
    // With a 10000 ms grace, a path released at 0 ms still counts at 9999 ms and is dropped at
    // 10000 ms.
    it = it->second.holders == 0 && it->second.until <= now ? entries_.erase(it) : std::next(it);
  }
  return entries_.contains(path);
}

ExpectedChanges& expected_changes() {
  static ExpectedChanges set;
  return set;
}

}  // namespace varnica::services::directory_watcher
