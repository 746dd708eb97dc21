// A tar writer for the restoration add-on's package tests: ustar entries with any type
// flag, GNU long names and pax records, compressed with zstd, so a test can craft the
// hostile archives a reader must refuse.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace varnica::test {

struct TarMember {
  std::string name;
  std::string data;
  char type = '0';
  std::uint32_t mode = 0644;
  std::string link;
  // Declared size when set differently from the data (the data is still written).
  std::int64_t declared_size = -1;
};

// The uncompressed tar bytes of `members`, with the end-of-archive blocks.
std::string tar_bytes(const std::vector<TarMember>& members);
// A pax extended header ('x') or global header ('g') member holding `records`.
TarMember pax_member(char type, const std::vector<std::pair<std::string, std::string>>& records);
// A GNU long-name member ('L') naming the member after it.
TarMember gnu_long_name(const std::string& name);

// Writes `members` as a .tar.zst file.
void write_tar_zst(const std::filesystem::path& file, const std::vector<TarMember>& members);
// Writes `raw` compressed with zstd.
void write_zst(const std::filesystem::path& file, const std::string& raw);

}  // namespace varnica::test
