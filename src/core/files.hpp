// Durable file replacement and per-file write locks. Both are safe to call from any thread;
// the lock only orders writers inside this process.
#pragma once
#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnica {

// Replaces `file` with `content` so that a reader or a crash sees either the old file or
// the whole new one: writes a sibling temporary file, flushes and fsyncs it, renames it
// over `file`, then fsyncs the folder. The new file gets `mode` when given, else the mode
// of the file it replaces, else the usual 0666 less the umask. On failure the temporary
// file is removed, `file` is unchanged, and the error is of kind Io.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view content,
                                   std::optional<std::filesystem::perms> mode = std::nullopt);

// The process-wide mutex of one file path (made absolute and normalised first), for
// read-modify-write cycles that must not interleave. The mutex lives for the process.
std::unique_lock<std::mutex> lock_file(const std::filesystem::path& file);

// The UTC time as "%Y%m%dT%H%M%SZ" (20260504T070309Z), used in the names of files that
// are kept aside.
std::string utc_file_stamp(std::chrono::system_clock::time_point t);

// "{prefix}{pid}-{nanos}{suffix}": the name of a temporary or displaced file, with the
// nanoseconds since 1970 (0 when they do not fit 64 bits). Successive calls in the process
// never give the same name: the count is raised past the last one handed out.
std::string unique_temp_name(std::string_view prefix, std::string_view suffix = {});

// Removes a file if it is there, ignoring a failure: for leftovers whose absence is all
// that matters.
void remove_quietly(const std::filesystem::path& file);

}  // namespace varnica
