/*
 * Guards the job's data, its two activity flags and the marker path with one shared mutex: readers
 * copy or test under the shared lock, changes run under the exclusive one. begin_job and
 * begin_cleanup each test and set under a single hold, so of two callers racing for the state one
 * gets false. Changes made through update and end_job pass through change_locked, which removes
 * the marker file once the status leaves Running. The JSON functions work on the MigrationData
 * they are given and take no lock.
 */
#include "services/migration/state.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "services/events.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include <chrono>
#include <mutex>

namespace varnica::services::migration {

std::string_view status_text(MigrationStatus status) {
  switch (status) {
    case MigrationStatus::Idle:
      return "idle";
    case MigrationStatus::Running:
      return "running";
    case MigrationStatus::Completed:
      return "completed";
    case MigrationStatus::Failed:
      return "failed";
    case MigrationStatus::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators, as the switch names each of them.
  return "idle";
}

namespace {

// The marker holds what the stopped job reports after a restart; a failure to write it is
// logged, not fatal: it costs only that report.
void write_marker(const std::filesystem::path& marker, const MigrationData& data) {
  // The path is empty until use_marker sets one: jobs then run without a marker.
  if (marker.empty()) return;
  const nlohmann::json content = {
      {"directories_total", data.progress ? data.progress->directories_total : 0},
      {"started_at", data.started_at.value_or("")}};
  if (auto written = write_file_atomically(marker, content.dump()); !written) {
    log_warn(kLogTarget, "[Migration] Failed to record the running job: " + written.error().message);
  }
}

}  // namespace

void MigrationState::use_marker(std::filesystem::path marker) {
  // Opened before `marker` is moved from below. Whether the open succeeds is the test for a
  // leftover marker.
  std::ifstream in(marker);
  std::unique_lock lock(mu_);
  marker_ = std::move(marker);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // Text that does not parse gives a discarded value instead of an exception. That is no object,
  // so the job still reads as cancelled, with 0 directories and no start time.
  const auto found = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // Set directly rather than through change_locked, so the marker stays on disk: another restart
  // before a new job or a reset reports the stopped job again.
  data_.status = MigrationStatus::Cancelled;
  data_.errors = {std::string(kStoppedByExitError)};
  data_.progress = MigrationProgress{};
  if (found.is_object()) {
    if (const auto it = found.find("directories_total"); it != found.end() && it->is_number_integer())
      data_.progress->directories_total = it->get<std::int64_t>();
    if (const auto it = found.find("started_at"); it != found.end() && it->is_string() && !it->empty())
      data_.started_at = it->get<std::string>();
  }
  log_warn(kLogTarget, "[Migration] The last job did not complete before the program ended");
}

MigrationData MigrationState::snapshot() const {
  std::shared_lock lock(mu_);
  return data_;
}

// `change` runs while mu_ is held, and a shared_mutex is not recursive: it must not call back into
// the state, not even snapshot.
void MigrationState::update(const std::function<void(MigrationData&)>& change) {
  std::unique_lock lock(mu_);
  change_locked(change);
}

void MigrationState::end_job(const std::function<void(MigrationData&)>& change) {
  std::unique_lock lock(mu_);
  change_locked(change);
  worker_active_ = false;
}

void MigrationState::change_locked(const std::function<void(MigrationData&)>& change) {
  // Read before `change` runs, since only a step out of Running removes the marker: Running to
  // Cancelled does, Cancelled to Cancelled does not.
  const bool was_running = data_.status == MigrationStatus::Running;
  change(data_);
  // Before anything is said of the job's end, so a kill after it never reports it stopped.
  if (was_running && data_.status != MigrationStatus::Running && !marker_.empty()) remove_quietly(marker_);
}

bool MigrationState::begin_job(std::int64_t directory_count) {
  std::unique_lock lock(mu_);
  // The status alone is not enough: after a cancel it no longer reads Running while the worker may
  // still be copying a directory, and worker_active_ covers that time.
  if (data_.status == MigrationStatus::Running || worker_active_ || cleanup_active_) return false;
  data_.status = MigrationStatus::Running;
  data_.direction = std::string(kDirectionToMainDb);
  data_.progress = MigrationProgress{};
  data_.progress->directories_total = directory_count;
  data_.errors.clear();
  data_.started_at = now_text();
  data_.completed_at.reset();
  worker_active_ = true;
  // Comes after the fields are filled in, as the marker takes its directory count and start time
  // from data_, and under the lock, so that no change ending the job can remove the marker before
  // it is written.
  write_marker(marker_, data_);
  return true;
}

void MigrationState::end_worker() {
  std::unique_lock lock(mu_);
  worker_active_ = false;
}

bool MigrationState::begin_cleanup() {
  std::unique_lock lock(mu_);
  if (data_.status == MigrationStatus::Running || worker_active_ || cleanup_active_) return false;
  cleanup_active_ = true;
  return true;
}

void MigrationState::end_cleanup(bool reset) {
  std::unique_lock lock(mu_);
  cleanup_active_ = false;
  // Without a reset the last job's data and marker stay as they are, and only the flag is
  // released.
  if (!reset) return;
  data_ = MigrationData{};
  if (!marker_.empty()) remove_quietly(marker_);
}

bool MigrationState::job_active() const {
  std::shared_lock lock(mu_);
  return data_.status == MigrationStatus::Running || worker_active_;
}

std::string now_text() { return rfc3339_utc(std::chrono::system_clock::now()); }

namespace {
// An empty optional becomes null, so its key is still present in the answer.
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json migration_info_json(const MigrationData& data, bool has_directory_dbs) {
  // Stays null while the data has no progress, as before a first job or after a reset;
  // migration_status_json gives zeros for the same state.
  nlohmann::json progress = nullptr;
  if (data.progress) {
    const auto& p = *data.progress;
    progress = {{"completed", p.completed},
                {"current_directory", opt(p.current_directory)},
                {"current_directory_id", opt(p.current_directory_id)},
                {"directories_completed", p.directories_completed},
                {"directories_total", p.directories_total},
                {"total", p.total}};
  }
  return {{"current_mode", has_directory_dbs ? "per_directory" : "main_db"},
          {"status", status_text(data.status)},
          {"direction", data.direction},
          {"progress", std::move(progress)},
          {"errors", data.errors},
          {"started_at", opt(data.started_at)},
          {"completed_at", opt(data.completed_at)}};
}

nlohmann::json migration_status_json(const MigrationData& data) {
  const MigrationProgress p = data.progress.value_or(MigrationProgress{});
  return {{"status", status_text(data.status)},
          {"total", p.total},
          {"completed", p.completed},
          {"current_directory", opt(p.current_directory)},
          {"current_directory_id", opt(p.current_directory_id)},
          {"directories_total", p.directories_total},
          {"directories_completed", p.directories_completed},
          {"errors", data.errors},
          {"started_at", opt(data.started_at)},
          {"completed_at", opt(data.completed_at)}};
}

}  // namespace varnica::services::migration
