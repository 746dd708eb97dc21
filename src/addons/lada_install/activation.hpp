// The swap of a LADA deployment into place and its recovery: a staging folder replaces
// `<data>/addons/lada` by renames, the previous deployment kept under a backup name until
// the swap has succeeded. Blocks on the disk; the caller holds the LADA permit (or runs
// before anything else, as the start-up recovery does).
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace varnica::addons::lada {

inline constexpr std::string_view kStagingPrefix = ".lada-staging-";
inline constexpr std::string_view kBackupPrefix = ".lada-backup-";

// Puts the verified `staging` folder in place as `active` by renames; a previous deployment
// waits at `backup` and comes back when the swap fails.
Result<void, std::string> activate_lada_deployment(const std::filesystem::path& staging,
                                                   const std::filesystem::path& active,
                                                   const std::filesystem::path& backup);

// Removes every leftover staging and backup folder of `addons_dir`, for the uninstall; an
// unlistable folder is skipped. Error: "Failed to remove stale LADA installation data: ...".
Result<void, std::string> remove_stale_lada_folders(const std::filesystem::path& addons_dir);

// Settles an activation that a crash interrupted, in `addons_dir` (`<data>/addons`): one
// backup without an active folder is restored, then the other backups and every staging
// folder are removed. Several backups without an active folder are all kept. Failures end
// the recovery and are logged; nothing is returned.
void recover_interrupted_lada_activation(const std::filesystem::path& addons_dir);

// The recovery's steps, with its first failure as the text it logs.
Result<void, std::string> settle_interrupted_lada_activation(
    const std::filesystem::path& addons_dir);

}  // namespace varnica::addons::lada
