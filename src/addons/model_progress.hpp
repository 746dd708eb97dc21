// The progress of the model downloads, by model id: kept in memory for the life of the
// process, shared by the model routes and the download tasks. Thread-safe (a sharded map).
#pragma once
#include "core/sharded_map.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace varnica::addons {

enum class ModelDownloadStatus { NotDownloaded, Downloading, Downloaded, Failed };

struct ModelDownloadProgress {
  ModelDownloadStatus status = ModelDownloadStatus::NotDownloaded;
  double progress = 0.0;  // percent; at most 99 while downloading
  std::optional<std::string> error;
  std::uint64_t downloaded_bytes = 0;  // of the file being downloaded
  std::optional<std::uint64_t> total_bytes;
};

using ModelDownloadProgressMap = ShardedMap<ModelDownloadProgress>;

}  // namespace varnica::addons
