// The downloadable models: the fixed table (three image taggers and an age model), whether a
// model's files are on disk, and the downloads into <data>/models/<folder> with their progress.
// ModelDownloads holds the progress of every model and may be used from any thread; a
// download runs as one job of the caller's background pool and blocks it while it lasts.
#pragma once
#include "core/app_error.hpp"
#include "core/sharded_map.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services {
class HttpClient;
}

namespace varnica::addons {

struct ModelFile {
  std::string url;
  std::string file_name;
  // The pinned length and lower-case hex SHA-256; a downloaded file must match both.
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
};

struct ModelDefinition {
  std::string id;
  std::string display_name;
  std::string description;
  std::string folder;  // under <data>/models, "/"-separated
  std::vector<ModelFile> files;
  // The pinned revision of the repository; without one the files come from "main" unchecked.
  std::optional<std::string> revision;

  bool pinned() const;
};

// The model host, or VARNICA_MODEL_BASE_URL when set (without trailing "/").
std::string model_base_url();

// The four models in table order, their links on `base_url`.
std::vector<ModelDefinition> model_table(std::string_view base_url);

enum class ModelDownloadStatus { NotDownloaded, Downloading, Downloaded, Failed };

// "not_downloaded", "downloading", "downloaded", "failed".
std::string_view model_status_name(ModelDownloadStatus status);

struct ModelDownloadProgress {
  ModelDownloadStatus status = ModelDownloadStatus::NotDownloaded;
  double progress = 0.0;  // percent; at most 99 while downloading
  std::optional<std::string> error;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
};

// True when every file of `model` exists under its folder as a regular file (links followed).
bool is_model_downloaded(const std::filesystem::path& data_dir, const ModelDefinition& model);

// Hands a download job to the background pool; the job must be run exactly once.
using DownloadSpawner = std::function<void(std::function<void()>)>;

struct ModelDownloadsOptions {
  std::filesystem::path data_dir;
  std::vector<ModelDefinition> models = model_table(model_base_url());
  // The limit of each file's whole request, body included.
  std::chrono::milliseconds request_timeout = std::chrono::hours(1);
};

class ModelDownloads : public std::enable_shared_from_this<ModelDownloads> {
 public:
  explicit ModelDownloads(ModelDownloadsOptions options);

  const std::vector<ModelDefinition>& models() const { return options_.models; }
  // The model whose id equals `id` exactly, or null.
  const ModelDefinition* find_model(std::string_view id) const;
  std::optional<ModelDownloadProgress> progress_of(std::string_view id) const;

  // The status object of one model: the download's entry when there is one, else the disk.
  nlohmann::json model_status_json(const ModelDefinition& model) const;
  // {"models": [status objects in table order]}.
  nlohmann::json list_models() const;
  // The status object of `name`; BadRequest "Unknown model '{name}'" for a name not in the table.
  AppResult<nlohmann::json> model_progress(std::string_view name) const;

  // {"model_name", "status"}: "downloaded" when every file is on disk, else "downloading",
  // a download task handed to `spawn` unless one of this model runs already.
  AppResult<nlohmann::json> start_model_download(std::string_view name,
                                                 const DownloadSpawner& spawn);

  // Fetches the missing files of `model` one after the other into its folder and records
  // the progress; any failure ends it with the entry "failed" and the failure's text.
  void download_model_files(const ModelDefinition& model);

 private:
  std::filesystem::path model_dir(const ModelDefinition& model) const;
  void update(std::string_view id, const std::function<void(ModelDownloadProgress&)>& change);
  Result<void, std::string> download_file(const ModelDefinition& model, std::size_t index,
                                          const services::HttpClient& client);

  ModelDownloadsOptions options_;
  ShardedMap<ModelDownloadProgress> progress_;
};

}  // namespace varnica::addons
