#include "addons/lada_install/activation.hpp"

#include "addons/catalog.hpp"
#include "core/log.hpp"

#include <vector>

namespace varnica::addons::lada {

namespace fs = std::filesystem;

Result<void, std::string> settle_interrupted_lada_activation(const fs::path& addons_dir) {
  std::vector<fs::path> backups;
  std::vector<fs::path> staging;
  std::error_code ec;
  fs::directory_iterator it(addons_dir, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    const std::string name = it->path().filename().string();
    if (name.rfind(kBackupPrefix, 0) == 0) backups.push_back(it->path());
    if (name.rfind(kStagingPrefix, 0) == 0) staging.push_back(it->path());
  }
  const fs::path active = addons_dir / std::string(kLada);
  if (!fs::exists(fs::symlink_status(active, ec))) {
    if (backups.size() > 1) {
      return std::string("Multiple LADA rollback deployments exist; refusing to discard them");
    }
    if (backups.size() == 1) {
      fs::rename(backups.front(), active, ec);
      if (ec) return "Failed to restore the interrupted LADA deployment: " + ec.message();
      backups.clear();
    }
  }
  if (fs::exists(fs::symlink_status(active, ec))) {
    for (const auto& backup : backups) {
      fs::remove_all(backup, ec);
      if (ec) return "Failed to remove stale LADA rollback data: " + ec.message();
    }
  }
  for (const auto& folder : staging) {
    fs::remove_all(folder, ec);
    if (ec) return "Failed to remove stale LADA staging data: " + ec.message();
  }
  return {};
}

void recover_interrupted_lada_activation(const fs::path& addons_dir) {
  if (auto settled = settle_interrupted_lada_activation(addons_dir); !settled) {
    log_error(kManagerTarget,
              "[AddonManager] Failed to recover interrupted LADA activation: " + settled.error());
  }
}

}  // namespace varnica::addons::lada
