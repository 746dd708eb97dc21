#include "services/migration/state.hpp"

#include "services/events.hpp"

#include <nlohmann/json.hpp>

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
  return "idle";
}

MigrationData MigrationState::snapshot() const {
  std::shared_lock lock(mu_);
  return data_;
}

void MigrationState::update(const std::function<void(MigrationData&)>& change) {
  std::unique_lock lock(mu_);
  change(data_);
}

bool MigrationState::begin_job(std::int64_t directory_count) {
  std::unique_lock lock(mu_);
  if (data_.status == MigrationStatus::Running || worker_active_ || cleanup_active_) return false;
  data_.status = MigrationStatus::Running;
  data_.direction = std::string(kDirectionToMainDb);
  data_.progress = MigrationProgress{};
  data_.progress->directories_total = directory_count;
  data_.errors.clear();
  data_.started_at = now_text();
  data_.completed_at.reset();
  worker_active_ = true;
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
  if (reset) data_ = MigrationData{};
}

bool MigrationState::job_active() const {
  std::shared_lock lock(mu_);
  return data_.status == MigrationStatus::Running || worker_active_;
}

std::string now_text() { return rfc3339_utc(std::chrono::system_clock::now()); }

namespace {
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json migration_info_json(const MigrationData& data, bool has_directory_dbs) {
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
