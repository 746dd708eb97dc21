// The records that pass between the steps of a tag-file run (import, absorb or export of the
// same-stem ".txt" files beside media files): the selections, the media of one sidecar, the
// groups, the per-sidecar results with their counting and order, and the process-wide lock
// of a run. Plain values; the lock may be taken from any thread.
#pragma once
#include "core/poisonable_mutex.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::wd14 {

inline constexpr std::string_view kLogTarget = "varnica_lib::routes::wd14_sidecar";

enum class Wd14Operation { Import, Absorb, Export };
std::string_view operation_name(Wd14Operation operation);

// One registered directory chosen by the user; equal when both fields are (the library id
// compared as bytes, so "primary" and the primary library's uuid differ).
struct DirectorySelection {
  std::string library_id;
  std::int64_t directory_id = 0;
  bool operator==(const DirectorySelection&) const = default;
};

// One indexed media file whose sidecar a run reads or writes.
struct MediaTarget {
  std::string library_id;
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
  std::string media_path;                 // answer text (U+FFFD for bytes that are not UTF-8)
  std::filesystem::path registered_root;  // the registered directory's real path
};

// The media that share one sidecar file.
struct SidecarGroup {
  std::filesystem::path sidecar_path;  // the smallest derived path of the group, raw bytes
  std::vector<MediaTarget> targets;    // in the order found
  std::vector<std::string> errors;     // not empty: no file of the group is touched
};

enum class SidecarStatus {
  Imported,
  Absorbed,
  Exported,
  SkippedMissing,
  SkippedExists,
  ImportedNotRemoved,
  FailedValidation,
  FailedRead,
  FailedDatabase,
  FailedWrite,
  ConflictingMediaStem,
};
std::string_view status_name(SidecarStatus status);
// 0 for failures (imported_not_removed included), 1 for skips, 2 for successes.
int status_sort_rank(SidecarStatus status);

struct SidecarResult {
  std::string sidecar_path;  // answer text
  std::vector<MediaTarget> targets;
  SidecarStatus status = SidecarStatus::FailedValidation;
  std::uint64_t tags_parsed = 0;
  std::uint64_t tags_added = 0;
  std::optional<std::string> error;
};

// A result for `group` with nothing counted yet.
SidecarResult result_for(const SidecarGroup& group, SidecarStatus status,
                         std::optional<std::string> error = std::nullopt);

// The answer's form: keys sidecar_path, targets, status, tags_parsed, tags_added, error.
nlohmann::ordered_json result_json(const SidecarResult& result);

// Failures first, then skips, then successes; within a rank by the bytes of `sidecar_path`
// (a proper prefix first); stable.
void sort_results(std::vector<SidecarResult>& results);

struct Wd14Counters {
  std::uint64_t directories = 0;
  std::uint64_t media_candidates = 0;
  std::uint64_t sidecars_found = 0;
  std::uint64_t sidecars_succeeded = 0;
  std::uint64_t sidecars_skipped = 0;
  std::uint64_t sidecars_failed = 0;
  std::uint64_t tags_parsed = 0;
  std::uint64_t tags_added = 0;
  std::uint64_t sidecars_written = 0;
  std::uint64_t sidecars_removed = 0;
};
// Adds one result to the counters, by its status.
void count_result(Wd14Counters& counters, const SidecarResult& result);

struct Wd14Summary {
  Wd14Operation operation = Wd14Operation::Import;
  Wd14Counters summary;
  std::vector<SidecarResult> results;
};
// {"operation", "summary", "results"}, every record in its declared key order.
nlohmann::ordered_json summary_json(const Wd14Summary& summary);

// The units of one run's query budget at its start; the tag import takes one per directory
// database of the library on every call.
inline constexpr std::uint64_t kQueryOperationBudget = 50'000'000;

// The lock a whole run holds, so every run of every library goes one after another.
PoisonableMutex& wd14_operation_lock();

}  // namespace varnica::services::wd14
