// Unpacking of the verified LADA packages (tar archives compressed with zstd) into the
// layers of a staging folder. Every archive is treated as hostile: paths must stay inside
// the package's layer, only regular files and folders are written, a file listed twice,
// too many entries or more data than declared are refused. Blocks; run it on the blocking
// pool. The cancellation flag may be set from any thread meanwhile.
#pragma once
#include "core/result.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnica::addons::lada {

inline constexpr std::uint64_t kMaxPackageEntries = 1000000;

struct LadaPackageExtraction {
  std::string package;
  std::filesystem::path archive;
  std::uint64_t installed_size = 0;
  std::string layer;  // "models" for the model bundle, "runtime" for every other package
};

// The layer a package key unpacks into.
std::string lada_package_layer(std::string_view package);

// Unpacks one archive into `staging`/<layer>. A regular file whose archive mode has an
// execute bit becomes 0755 in the runtime layer; every other file 0644.
Result<void, std::string> extract_lada_package(const std::filesystem::path& archive,
                                               const std::filesystem::path& staging,
                                               std::uint64_t installed_size,
                                               const std::string& layer,
                                               const std::atomic<bool>& cancel);

// The packages in order; the first failure ends the job.
Result<void, std::string> extract_lada_packages(const std::vector<LadaPackageExtraction>& packages,
                                                const std::filesystem::path& staging,
                                                const std::atomic<bool>& cancel);

}  // namespace varnica::addons::lada
