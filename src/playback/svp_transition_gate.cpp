#include "playback/svp_transition_gate.hpp"

namespace varnica::playback {

std::optional<std::uint64_t> SvpTransitionGate::claim(std::optional<std::uint64_t> client_id) {
  std::lock_guard lock(mutex_);
  if (client_id) {
    if (*client_id < highest_client_id_) return std::nullopt;
    highest_client_id_ = *client_id;
  }
  // Under the lock, so that the claim order and the number order agree.
  return counter_.fetch_add(1) + 1;
}

}  // namespace varnica::playback
