// Putting add-ons on disk and taking them off: the Python 3 search, the virtual environment,
// pip, the install, the repair (update) and the removal of an add-on's files. Every function
// blocks (process runs of minutes): call them on the blocking pool. Thread-safe; two changes
// of one add-on's files never overlap (the second is refused at once).
#pragma once
#include "addons/manager.hpp"
#include "core/app_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::addons {

// Set to "1", new environments also see the system's site packages.
inline constexpr std::string_view kSystemPackagesVariable = "VARNICA_ADDON_SYSTEM_PACKAGES";

// "python3", then "python": the first that runs, exits 0 and reports "Python 3" on either
// stream. Its full path when PATH resolves it, else the bare name; nothing when neither does.
std::optional<std::string> find_python3();

// `python -m venv <folder>` (with --system-site-packages when asked for), waited for.
OpResult create_venv(const std::string& python, const std::filesystem::path& folder);

// `<venv>/bin/python -m pip install --upgrade <packages>`, bounded to 30 minutes. pip reads
// its own variables (PIP_INDEX_URL, PIP_FIND_LINKS, ...) from our environment.
OpResult pip_install_packages(const std::filesystem::path& venv_dir,
                              const std::vector<std::string>& packages);

// `<venv>/bin/python -m pip uninstall -y <names>`, bounded like the install; names that
// are not installed do not fail it.
OpResult pip_uninstall_packages(const std::filesystem::path& venv_dir,
                                const std::vector<std::string>& names);

// Installs a Python add-on (folder, venv, packages, scripts) or a built-in one (marker) and
// sets "installed". A failure after the venv was made removes it, so a retry starts afresh.
OpResult install_addon(AddonManager& manager, std::string_view id);

// Refreshes an installed Python add-on's packages and scripts in place; installs it when its
// venv is missing. Sets "installed" on success.
OpResult repair_addon(AddonManager& manager, std::string_view id);

// Marks the add-on "repairing" unless it is starting, stopping or repairing; answers whether
// it was running just before.
Result<bool, std::string> begin_addon_repair(AddonManager& manager, std::string_view id);

// Deletes the stopped add-on's folder and sets "not_installed". Errors are Internal
// "Failed to uninstall addon '{id}': ...".
AppResult<void> remove_addon_files(AddonManager& manager, std::string_view id);

}  // namespace varnica::addons
