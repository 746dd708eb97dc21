// The SVP snapshot store: the folder, fresh for every launch, under which the SVP bridge keeps
// the manager snapshot files it writes. The process entry computes the folder's path and
// exports it as VARNICA_SVP_SNAPSHOT_ROOT; nobody creates the folder until the bridge first
// writes there. Shared by reference counting; the root never changes.
#pragma once
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::playback {

inline constexpr std::string_view kSvpSnapshotRootEnv = "VARNICA_SVP_SNAPSHOT_ROOT";

struct SvpSnapshotStore {
  std::filesystem::path root;
};

// The graph SVP Manager last sent, as the bridge wrote it: "graph-<revision>-<sha256>.vpy"
// directly in the store's root.
struct SvpManagerSnapshot {
  std::string kind = "manager_snapshot";
  std::uint64_t revision = 0;
  std::filesystem::path snapshot_path;
  std::string snapshot_sha256;
};

// The latest manager snapshot, shared by the bridge (the writer) and the session proxy (a
// reader, which copies it under the lock). Absent until the first graph arrives.
class SvpManagerSnapshotSlot {
 public:
  std::optional<SvpManagerSnapshot> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(SvpManagerSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    value_ = std::move(snapshot);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SvpManagerSnapshot> value_;
};

// "varnica-svp-snapshots-<pid>-<random uuid>" directly in `temp_folder`.
std::filesystem::path new_svp_snapshot_root(const std::filesystem::path& temp_folder);

// A store with a new root in the system's temporary folder, exported in the process
// environment for child processes; an error naming the variable, the value and the system's
// reason when the environment refuses it.
Result<std::shared_ptr<SvpSnapshotStore>> create_svp_snapshot_store();

}  // namespace varnica::playback
