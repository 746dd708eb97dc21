/*
 * Puts a finished staging folder in place by renames and tidies up what an interrupted run left.
 * Activation moves the old deployment to its backup name, then staging to the active name, and
 * moves the backup back if that second rename fails. Nothing but folder names records the
 * progress: recovery finds leftovers by prefix and decides by whether the active folder exists.
 * The uninstall shares the scan but deletes backups too.
 */
#include "addons/lada_install/activation.hpp"

#include "addons/catalog.hpp"
#include "core/log.hpp"

#include <vector>

namespace varnica::addons::lada {

namespace fs = std::filesystem;

namespace {

struct LadaLeftovers {
  std::vector<fs::path> backups;
  std::vector<fs::path> staging;
};

// The backup and staging folders of `addons_dir` by their prefixes; none when it cannot
// be listed.
LadaLeftovers lada_leftovers(const fs::path& addons_dir) {
  LadaLeftovers found;
  std::error_code ec;
  fs::directory_iterator it(addons_dir, ec);
  // An `addons_dir` that cannot be opened counts as having no leftovers, so the callers succeed
  // without touching anything.
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    const std::string name = it->path().filename().string();
    if (name.rfind(kBackupPrefix, 0) == 0) found.backups.push_back(it->path());
    if (name.rfind(kStagingPrefix, 0) == 0) found.staging.push_back(it->path());
  }
  return found;
}

}  // namespace

Result<void, std::string> activate_lada_deployment(const fs::path& staging, const fs::path& active,
                                                   const fs::path& backup) {
  if (active.parent_path().empty()) {
    return std::string("LADA deployment has no managed parent directory");
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link also counts as present. The name
  // must be free, because a directory cannot be renamed onto a non-empty one.
  if (fs::exists(fs::symlink_status(backup, ec))) {
    fs::remove_all(backup, ec);
    if (ec) return "Failed to clear old LADA rollback data: " + ec.message();
  }
  const std::string not_activated = "Failed to activate the verified LADA deployment: ";
  if (!fs::exists(fs::symlink_status(active, ec))) {
    fs::rename(staging, active, ec);
    if (ec) return not_activated + ec.message();
    return {};
  }
  // From here until the next rename succeeds no active folder exists; a crash in between leaves
  // the state that recovery repairs from the backup.
  fs::rename(active, backup, ec);
  if (ec) return "Failed to preserve the active LADA deployment: " + ec.message();
  fs::rename(staging, active, ec);
  if (ec) {
    // The restore has its own error code, so the message below still tells why the swap failed.
    std::error_code ignored;
    fs::rename(backup, active, ignored);
    return not_activated + ec.message();
  }
  fs::remove_all(backup, ec);
  // The new deployment is already active, so a leftover backup is only logged.
  if (ec) {
    log_warn("varnica_lib::addons::lada_install",
             "Failed to remove old LADA deployment backup: " + ec.message());
  }
  return {};
}

Result<void, std::string> remove_stale_lada_folders(const fs::path& addons_dir) {
  auto [backups, staging] = lada_leftovers(addons_dir);
  staging.insert(staging.end(), backups.begin(), backups.end());
  for (const auto& folder : staging) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return "Failed to remove stale LADA installation data: " + ec.message();
  }
  return {};
}

Result<void, std::string> settle_interrupted_lada_activation(const fs::path& addons_dir) {
  auto [backups, staging] = lada_leftovers(addons_dir);
  std::error_code ec;
  const fs::path active = addons_dir / std::string(kLada);
  if (!fs::exists(fs::symlink_status(active, ec))) {
    // Nothing here tells which backup was the last active one. Returning now also leaves the
    // staging folders in place.
    if (backups.size() > 1) {
      return std::string("Multiple LADA rollback deployments exist; refusing to discard them");
    }
    if (backups.size() == 1) {
      fs::rename(backups.front(), active, ec);
      if (ec) return "Failed to restore the interrupted LADA deployment: " + ec.message();
      backups.clear();
    }
  }
  // Looked up again because the restore above may just have created it.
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
