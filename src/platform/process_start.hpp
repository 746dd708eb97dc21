// When a process started: with its pid, this tells a process from a later one that reuses
// the pid (a record left by an ended program names no live process). Thread-safe.
#pragma once
#include <cstdint>
#include <optional>

namespace varnica::platform {

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat);
// nothing when no such process exists or it cannot be read.
std::optional<std::uint64_t> process_start_ticks(int pid);

}  // namespace varnica::platform
