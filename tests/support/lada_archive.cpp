/*
 * Builds tar archives in memory and writes them zstd-compressed. Each TarMember becomes a 512-byte
 * ustar header, its data and zero padding; pax_member and gnu_long_name make ordinary members
 * whose data describes other entries, so they go into the list like the rest.
 */
#include "support/lada_archive.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace varnica::test {

namespace {

// Writes width - 1 zero-padded octal digits and leaves the last byte to the zero fill of the
// header: mode 0644 in a field of 8 becomes "0000644" and a NUL.
void octal(char* field, std::size_t width, std::uint64_t value) {
  const std::string text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), width - 1);
}

std::string header(const TarMember& m) {
  std::string h(512, '\0');
  std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
  octal(h.data() + 100, 8, m.mode);
  octal(h.data() + 108, 8, 0);
  octal(h.data() + 116, 8, 0);
  const std::uint64_t size = m.declared_size >= 0 ? static_cast<std::uint64_t>(m.declared_size)
                                                  : m.data.size();
  octal(h.data() + 124, 12, size);
  octal(h.data() + 136, 12, 0);
  h[156] = m.type;
  std::memcpy(h.data() + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is taken with its own field read as eight spaces, so this must come after the
  // other fields are filled and before the sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  const std::string check = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, check.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

}  // namespace

std::string tar_bytes(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    out += header(m);
    out += m.data;
    // Pads to the next 512-byte block: 5 bytes of data get 507 zeros, while 512 bytes get none
    // thanks to the outer modulo.
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

TarMember pax_member(char type, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& [key, value] : records) {
    const std::string body = " " + key + "=" + value + "\n";
    // A pax record's length counts its own digits, so it is searched for upwards. For path=ab the
    // body has 9 bytes; 10 fails because 2 + 9 is 11, and 11 fits, giving "11 path=ab".
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    data += std::to_string(len) + body;
  }
  return {"PaxHeader", data, type};
}

TarMember gnu_long_name(const std::string& name) {
  return {"././@LongLink", name + std::string(1, '\0'), 'L'};
}

void write_tar_zst(const std::filesystem::path& file, const std::vector<TarMember>& members) {
  write_zst(file, tar_bytes(members));
}

void write_zst(const std::filesystem::path& file, const std::string& raw) {
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  packed.resize(n);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << packed;
}

}  // namespace varnica::test
