/*
 * Builds an AddonManager and then edits one add-on's state directly: status Running and a new
 * SidecarChild holding kSidecarToken. The port callback ignores the id it is given, so every
 * add-on resolves to the same port.
 */
#include "support/running_addon.hpp"

namespace varnica::test {

std::unique_ptr<addons::AddonManager> manager_with_running_addon(
    const std::filesystem::path& data_dir, std::string_view addon_id, std::uint16_t port) {
  addons::AddonManagerOptions options;
  options.data_dir = data_dir;
  options.port = [port](std::string_view) { return port; };
  auto manager = std::make_unique<addons::AddonManager>(std::move(options));
  manager->with_state(addon_id, [](addons::AddonRuntimeState& s) {
    s.status = addons::AddonStatus::of(addons::AddonStatus::State::Running);
    s.process = std::make_shared<addons::SidecarChild>();
    s.process->token = std::string(kSidecarToken);
  });
  return manager;
}

}  // namespace varnica::test
