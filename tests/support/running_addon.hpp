// An add-on manager over a temp data folder in which one add-on reads "running" with a
// sidecar at a given loopback port (a FakeUpstream in the tests) and a known launch token,
// without any process started.
#pragma once
#include "addons/manager.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace varnica::test {

inline constexpr std::string_view kSidecarToken = "launch-token";

std::unique_ptr<addons::AddonManager> manager_with_running_addon(
    const std::filesystem::path& data_dir, std::string_view addon_id, std::uint16_t port);

}  // namespace varnica::test
