// The one storage-migration job state of the process (`MigrationState`): where the current
// or last job stands, its counters, errors and times. Held in memory, shared by
// std::shared_ptr; every member is safe to call from any thread. Only the fact that a job
// runs is kept on disk (a marker file), so a restart after a kill reports the job stopped
// rather than idle. Besides the status the
// state knows whether a worker is still winding down and whether a clean-up runs, so a new
// job never overlaps either.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::migration {

// The log target and tag of the migration.
inline constexpr std::string_view kLogTarget = "varnica_lib::routes::migration";

enum class MigrationStatus { Idle, Running, Completed, Failed, Cancelled };
// "idle", "running", "completed", "failed", "cancelled".
std::string_view status_text(MigrationStatus status);

inline constexpr std::string_view kDirectionToMainDb = "to_main_db";

struct MigrationProgress {
  std::optional<std::int64_t> current_directory_id;
  std::optional<std::string> current_directory;
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::int64_t directories_total = 0;
  std::int64_t directories_completed = 0;
};

struct MigrationData {
  MigrationStatus status = MigrationStatus::Idle;
  std::string direction{kDirectionToMainDb};
  std::optional<MigrationProgress> progress;
  std::vector<std::string> errors;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
};

// The marker's file name in the primary library's folder, and the error a job found unfinished
// at start-up reports.
inline constexpr std::string_view kRunningMarkerName = "migration.running";
inline constexpr std::string_view kStoppedByExitError =
    "Migration stopped: the program ended before it completed. Start it again to finish";

class MigrationState {
 public:
  // Keeps the running marker at `marker` from now on: written when a job begins, removed when
  // its status leaves "running" and by a clean-up's reset. When the marker is already there, the
  // last job of an earlier run never ended: the data then reads "cancelled" with
  // kStoppedByExitError, its start time and directory count, until a new job or a clean-up.
  // Call once at start-up, before any job.
  void use_marker(std::filesystem::path marker);

  // A copy of the data, taken under the read lock.
  MigrationData snapshot() const;
  // Runs `change` on the data under the write lock; it must not block.
  void update(const std::function<void(MigrationData&)>& change);
  // `update` and `end_worker` under one hold of the write lock: the worker's last change of a
  // job it ran to its end. A job that reads as ended is then never refused as still running.
  void end_job(const std::function<void(MigrationData&)>& change);

  // Under one hold of the write lock: refuses (false) while a job runs, a worker winds down
  // or a clean-up runs; otherwise puts the data into its running shape for a job over
  // `directory_count` directories, marks a worker as active and gives true.
  bool begin_job(std::int64_t directory_count);
  // The worker of the last job has ended.
  void end_worker();
  // Refuses (false) while a job runs or its worker winds down, or another clean-up runs;
  // otherwise marks a clean-up as running. The deletion of sources is held the same way.
  bool begin_cleanup();
  // Ends the clean-up; `reset` puts the data back to its initial value.
  void end_cleanup(bool reset);
  // Whether a job runs or its worker has not ended yet.
  bool job_active() const;

 private:
  void change_locked(const std::function<void(MigrationData&)>& change);

  mutable std::shared_mutex mu_;
  MigrationData data_;
  bool worker_active_ = false;
  bool cleanup_active_ = false;
  std::filesystem::path marker_;  // empty: none kept
};

// The current UTC time as RFC 3339 text.
std::string now_text();

// GET /api/settings/migration: the state with `current_mode` ("per_directory" or "main_db").
nlohmann::json migration_info_json(const MigrationData& data, bool has_directory_dbs);
// GET /api/settings/migration/status: the flat form.
nlohmann::json migration_status_json(const MigrationData& data);

}  // namespace varnica::services::migration
