// The desktop window's store of paired-server secrets: one JSON object kept for the page,
// sealed at rest with the per-user data protection layer in
// ".credentials/paired-server-credentials.json" of the data directory, and cached in memory
// after the first load or store. Thread-safe; the file work runs in the caller.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>

namespace varnica::shell {

inline constexpr std::size_t kMaxPairedCredentialEntries = 128;
inline constexpr std::size_t kMaxPairedCredentialBytes = 262144;

class PairedServerCredentials {
 public:
  explicit PairedServerCredentials(std::filesystem::path file) : file_(std::move(file)) {}

  // The stored value ({} when there is no file), or a text that names no stored secret.
  Result<nlohmann::json> load();
  // Replaces the stored object; an unchanged object writes nothing.
  Result<void> store(const nlohmann::json& credentials);

 private:
  Result<void> write_file(const std::string& compact);

  const std::filesystem::path file_;
  std::mutex cache_mutex_;
  std::optional<nlohmann::json> cache_;
};

}  // namespace varnica::shell
