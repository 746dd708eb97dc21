// An add-on lookup for the task tests: every add-on in one state, served at one base URL
// (a loopback stand-in), given with a trailing "/" as the manager may give it.
#pragma once
#include "services/task_queue/addons.hpp"

#include <string>

namespace varnica::test {

inline services::task_queue::AddonLookup addon_at(
    const std::string& url,
    services::task_queue::AddonState state = services::task_queue::AddonState::Running) {
  services::task_queue::AddonLookup a;
  a.status = [state](std::string_view) { return services::task_queue::AddonStatus{state, ""}; };
  a.base_url = [url](std::string_view) { return std::optional<std::string>(url + "/"); };
  return a;
}

}  // namespace varnica::test
