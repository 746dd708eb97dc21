// What the download benchmarks share: their two options and the process's memory figures.
// Header only (each benchmark is a program of its own).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace varnica::bench {

struct SizeAndFolder {
  std::uint64_t mib;
  std::filesystem::path root = std::filesystem::temp_directory_path();
};

// "--mib N" and "--dir DIR", each optional.
inline SizeAndFolder parse_size_and_folder(int argc, char** argv, std::uint64_t default_mib) {
  SizeAndFolder options{default_mib};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") options.mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--dir") options.root = argv[i + 1];
  }
  return options;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace varnica::bench
