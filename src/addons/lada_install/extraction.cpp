/*
 * Unpacks .tar.zst packages into a staging folder as a stream, without storing the decompressed
 * tar. Bytes flow from the file through ZstdReader into TarReader, which turns 512-byte blocks
 * into entries, and extract_lada_package writes each entry's data to disk. The readers only move
 * forward, so an entry's data must be read before next() is called again, which skips whatever is
 * left. The extractor accepts plain files and directories under the package's layer, and limits
 * both the number of entries and the sum of file sizes. An error or cancellation ends the work and
 * leaves the files written so far.
 */
#include "addons/lada_install/extraction.hpp"

#include "addons/lada_install/manifest.hpp"
#include "core/errno_text.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::string_view kCancelled = "LADA installation was cancelled";
constexpr std::string_view kBadEntry =
    "LADA package contains links, special files, or duplicate entries";

using Text = Result<void, std::string>;

// The decompressed bytes of a .tar.zst file, read in order.
class ZstdReader {
 public:
  // On each early return the unique_ptr destroys the half-built reader, which is why the
  // destructor tests both handles for null.
  static Result<std::unique_ptr<ZstdReader>, std::string> open(const fs::path& path) {
    auto reader = std::unique_ptr<ZstdReader>(new ZstdReader);
    reader->file_ = std::fopen(path.c_str(), "rb");
    if (!reader->file_) return "Failed to open LADA package: " + errno_text(errno);
    reader->stream_ = ZSTD_createDStream();
    if (!reader->stream_) return std::string("Failed to decompress LADA package: out of memory");
    const std::size_t init = ZSTD_initDStream(reader->stream_);
    if (ZSTD_isError(init)) {
      return std::string("Failed to decompress LADA package: ") + ZSTD_getErrorName(init);
    }
    reader->in_buffer_.resize(ZSTD_DStreamInSize());
    return reader;
  }
  ~ZstdReader() {
    if (stream_) ZSTD_freeDStream(stream_);
    if (file_) std::fclose(file_);
  }

  // Fills `out` with exactly `n` bytes; fewer only at the end of the stream.
  Result<std::size_t, std::string> read(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      // Refills only when the decoder has consumed the whole buffer, since unread input would
      // otherwise be lost.
      if (in_.pos == in_.size && !eof_) {
        const std::size_t r = std::fread(in_buffer_.data(), 1, in_buffer_.size(), file_);
        if (r == 0 && std::ferror(file_)) return errno_text(errno);
        if (r == 0) eof_ = true;
        in_ = {in_buffer_.data(), r, 0};
      }
      if (eof_ && in_.pos == in_.size) {
        // The file may end only where a frame is complete. An empty file never reached the
        // decoder, so it reads as zero bytes without an error.
        if (!frame_done_ && any_input_) return std::string("truncated zstd stream");
        break;
      }
      ZSTD_outBuffer output{out + got, n - got, 0};
      const std::size_t ret = ZSTD_decompressStream(stream_, &output, &in_);
      if (ZSTD_isError(ret)) return std::string(ZSTD_getErrorName(ret));
      any_input_ = true;
      // A return of 0 means that a frame is fully decoded and flushed. Another frame may follow,
      // which sets this back to false until it is complete too.
      frame_done_ = ret == 0;
      got += output.pos;
    }
    return got;
  }

 private:
  ZstdReader() = default;
  std::FILE* file_ = nullptr;
  ZSTD_DStream* stream_ = nullptr;
  std::vector<char> in_buffer_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool eof_ = false;
  bool frame_done_ = false;
  bool any_input_ = false;
};

struct TarEntry {
  TarEntry() = default;  // not an aggregate: a text must not convert to it
  std::string path;
  char type = '0';
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
};

// A ustar reader that resolves GNU long names and pax path records itself, and hands every
// other entry type, pax global headers included, to the caller.
class TarReader {
 public:
  explicit TarReader(ZstdReader& in) : in_(in) {}

  // The next entry, nothing at the end of the archive, or the reader's error.
  Result<std::optional<TarEntry>, std::string> next() {
    // Moves past the unread data and padding of the previous entry; without it, file content would
    // be parsed as a header.
    VARNICA_TRY_VOID(skip_rest());
    // These describe the one entry that follows them. Being local to the call, they cannot leak
    // into a later entry.
    std::optional<std::string> long_name;
    std::optional<std::string> pax_path;
    std::optional<std::uint64_t> pax_size;
    while (true) {
      std::array<char, kBlock> h{};
      const std::size_t got = VARNICA_TRY(in_.read(h.data(), kBlock));
      if (got == 0) return std::optional<TarEntry>();
      if (got < kBlock) return std::string("unexpected end of archive");
      // Must come before the checksum test: a zero block sums to 256, because its checksum field
      // counts as eight spaces, while the stored value is 0. The first zero block ends the
      // archive.
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) {
        return std::optional<TarEntry>();
      }
      VARNICA_TRY_VOID(check_sum(h));
      TarEntry e;
      // Old tar archives mark a regular file with a NUL type, so both forms become '0'.
      e.type = h[156] == 0 ? '0' : h[156];
      e.size = VARNICA_TRY(number(h.data() + 124, 12, "size"));
      e.mode = static_cast<std::uint32_t>(VARNICA_TRY(number(h.data() + 100, 8, "mode")));
      // Metadata entries are consumed here and the loop goes on to the header they belong to. A
      // long link name ('K') is read only to be dropped, since the extractor refuses links.
      if (e.type == 'L' || e.type == 'x' || e.type == 'K') {
        std::string data = VARNICA_TRY(read_meta(e.size));
        if (e.type == 'L') {
          // Built through c_str() to cut the name at its terminating NUL, which is part of the
          // data.
          long_name = std::string(data.c_str());
        } else if (e.type == 'x') {
          VARNICA_TRY_VOID(parse_pax(data, pax_path, pax_size));
        }
        continue;
      }
      // A GNU long name wins over a pax path, and both win over the header's own name field.
      if (long_name) {
        e.path = *long_name;
      } else if (pax_path) {
        e.path = *pax_path;
      } else {
        const std::string name = field(h.data(), 100);
        const std::string prefix =
            std::string_view(h.data() + 257, 5) == "ustar" ? field(h.data() + 345, 155) : "";
        e.path = prefix.empty() ? name : prefix + "/" + name;
      }
      // Has to happen before the two lines below, which take the position of the next header from
      // the size.
      if (pax_size) e.size = *pax_size;
      remaining_ = e.size;
      // Data is padded to whole blocks: 700 bytes leave 324 to skip, while 1024 leave 0 thanks to
      // the outer modulo.
      padding_ = (kBlock - e.size % kBlock) % kBlock;
      return std::optional<TarEntry>(std::move(e));
    }
  }

  // Reads up to `n` bytes of the current entry's data; 0 at its end.
  Result<std::size_t, std::string> read(char* out, std::size_t n) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
    if (want == 0) return std::size_t{0};
    const std::size_t got = VARNICA_TRY(in_.read(out, want));
    // The archive ended inside an entry. A short count is therefore never returned as success
    // unless the entry itself ends.
    if (got < want) return std::string("unexpected end of archive");
    remaining_ -= got;
    return got;
  }

 private:
  // A name that fills its whole field has no terminating NUL, so the length is bounded by the
  // field.
  static std::string field(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

  // Reads a header number in either encoding: octal text, or big-endian binary when the top bit of
  // the first byte is set. Octal "0000644" gives 420. Text may have leading spaces and must end in
  // spaces or NULs; a blank field gives 0.
  static Result<std::uint64_t, std::string> number(const char* p, std::size_t n,
                                                   std::string_view what) {
    if (static_cast<unsigned char>(p[0]) & 0x80) {  // base-256
      std::uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
      for (std::size_t i = 1; i < n; ++i) {
        // If one of the top eight bits is already set, the next shift would push it out.
        if (v >> 56) return fmt::format("numeric field {} out of range", what);
        v = (v << 8) | static_cast<unsigned char>(p[i]);
      }
      return v;
    }
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
      // An octal digit adds three bits, so the top three must still be clear.
      if (v >> 61) return fmt::format("numeric field {} out of range", what);
      v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
    }
    for (; i < n; ++i) {
      if (p[i] != ' ' && p[i] != 0) return fmt::format("invalid numeric field {}", what);
    }
    return v;
  }

  static Text check_sum(const std::array<char, kBlock>& h) {
    std::uint64_t unsigned_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The checksum field itself is counted as spaces, since its value was not yet known when the
      // sum was formed.
      unsigned_sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    }
    const auto stored = number(h.data() + 148, 8, "checksum");
    if (!stored || *stored != unsigned_sum) return std::string("header checksum mismatch");
    return {};
  }

  Result<std::string, std::string> read_meta(std::uint64_t size) {
    // Long names and pax records are small; a huge one is a hostile archive.
    if (size > (1u << 20)) return text_failure_("extended header too large");
    std::string data(static_cast<std::size_t>(size), '\0');
    // Presents the metadata as the current entry, so read() and skip_rest() work on it and leave
    // the reader at the next header.
    remaining_ = size;
    const auto got = read(data.data(), data.size());
    if (!got) return text_failure_(got.error());
    if (*got < data.size()) return text_failure_("unexpected end of archive");
    padding_ = (kBlock - size % kBlock) % kBlock;
    const auto skipped = skip_rest();
    if (!skipped) return text_failure_(skipped.error());
    return Result<std::string, std::string>(boost::system::in_place_value, std::move(data));
  }

  static Result<std::string, std::string> text_failure_(std::string m) {
    return Result<std::string, std::string>(boost::system::in_place_error, std::move(m));
  }

  // Parses records of the form "length key=value" ended by a newline, where the length counts the
  // whole record, its own digits included. In "18 path=models/ab" plus newline, the 18 bytes are 2
  // digits, a space, 14 bytes of record and the newline. Keys other than path and size are
  // ignored, and a repeated key overrides the earlier one.
  static Text parse_pax(const std::string& data, std::optional<std::string>& path,
                        std::optional<std::uint64_t>& size) {
    std::size_t at = 0;
    while (at < data.size()) {
      const auto space = data.find(' ', at);
      if (space == std::string::npos) return std::string("invalid pax record");
      std::uint64_t len = 0;
      for (std::size_t i = at; i < space; ++i) {
        // Stopping once `len` exceeds the data keeps it far from overflow, however many digits
        // follow.
        if (data[i] < '0' || data[i] > '9' || len > data.size()) {
          return std::string("invalid pax record");
        }
        len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
      }
      // The length must cover more than its own digits and the space, stay within the data and end
      // at a newline. This also guarantees that `at` advances.
      if (len <= space - at + 1 || at + len > data.size() || data[at + len - 1] != '\n') {
        return std::string("invalid pax record");
      }
      const std::string record = data.substr(space + 1, at + len - space - 2);
      const auto eq = record.find('=');
      if (eq == std::string::npos) return std::string("invalid pax record");
      const std::string key = record.substr(0, eq);
      const std::string value = record.substr(eq + 1);
      if (key == "path") path = value;
      if (key == "size") {
        std::uint64_t v = 0;
        for (char c : value) {
          if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
            return std::string("invalid pax size");
          }
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        size = v;
      }
      at += len;
    }
    return {};
  }

  // Terminates because read() either lowers `remaining_` or returns an error while data is left.
  Text skip_rest() {
    std::array<char, kBlock> sink{};
    while (remaining_ > 0) {
      const auto got = read(sink.data(), sink.size());
      if (!got) return got.error();
    }
    if (padding_ > 0) {
      // Padding is at most 511 bytes, so it fits into `sink`.
      const std::size_t got = VARNICA_TRY(in_.read(sink.data(), padding_));
      if (got < padding_) return std::string("unexpected end of archive");
      padding_ = 0;
    }
    return {};
  }

  // Only referenced, so the ZstdReader has to outlive this object.
  ZstdReader& in_;
  std::uint64_t remaining_ = 0;
  std::size_t padding_ = 0;
};

// The path's components as the platform splits them ("/" and "\\"), without empty and
// later "." components; nothing when one is not a plain name or the layer does not lead.
bool inside_layer(const std::string& path, const std::string& layer, fs::path& relative) {
  // Examples for the layer "models": "models/a//b/./c" becomes "models/a/b/c", while "/models/a",
  // "./models/a", "models/../a" and "other/a" are refused. The layer name stays part of
  // `relative`.
  std::vector<std::string> parts;
  std::string current;
  bool leading_dot = false;
  const auto flush = [&] {
    if (current.empty()) return;
    if (current == ".") {
      // Only a "." before the first real name counts as leading; later ones are dropped.
      if (parts.empty()) leading_dot = true;
    } else {
      parts.push_back(current);
    }
    current.clear();
  };
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  if (leading_dot || parts.empty() || parts.front() != layer) return false;
  relative.clear();
  for (const auto& part : parts) {
    // The whole path is refused rather than resolved, so ".." cannot climb out of the layer even
    // if it would return to it. A colon could name a drive or a stream on Windows.
    if (part == ".." || part.find(':') != std::string::npos) return false;
    relative /= part;
  }
  return true;
}

}  // namespace

std::string lada_package_layer(std::string_view package) {
  return package == kModelBundle ? "models" : "runtime";
}

Result<void, std::string> extract_lada_package(const fs::path& archive, const fs::path& staging,
                                               std::uint64_t installed_size,
                                               const std::string& layer,
                                               const std::atomic<bool>& cancel) {
  auto zstd = VARNICA_TRY(ZstdReader::open(archive));
  TarReader tar(*zstd);
  const std::string outside =
      fmt::format("LADA package contains a path outside its {} layer", layer);
  std::uint64_t entries = 0;
  std::uint64_t accounted = 0;
  // Holds this package's files only; directories are not entered, so they may be repeated.
  std::set<fs::path> written;
  std::vector<char> buffer(kCopyBuffer);
  while (true) {
    if (cancel) return std::string(kCancelled);
    auto next = tar.next();
    // The end-of-archive block is no entry: exactly the maximum is accepted.
    if (next && !*next) return {};
    // Tested before the read error, so once the limit is reached a broken next header is also
    // reported as too many entries.
    if (entries >= kMaxPackageEntries) return std::string("LADA package contains too many entries");
    if (!next) return "Failed to read LADA package: " + next.error();
    const TarEntry& entry = **next;
    if (entry.path.empty()) return outside;
    ++entries;
    fs::path relative;
    if (!inside_layer(entry.path, layer, relative)) return outside;
    const fs::path destination = staging / relative;
    std::error_code ec;
    // Directories count as entries but not towards the installed size, and their mode in the
    // archive is ignored.
    if (entry.type == '5') {
      fs::create_directories(destination, ec);
      if (ec) return "Failed to create LADA package directory: " + ec.message();
      continue;
    }
    // Refuses links, devices and pax global headers, among others.
    if (entry.type != '0') return std::string(kBadEntry);
    if (!written.insert(relative).second) return std::string(kBadEntry);
    // Charges the declared size before the file is created, so contents beyond the limit are never
    // written. A total below `installed_size` is accepted.
    if (__builtin_add_overflow(accounted, entry.size, &accounted) || accounted > installed_size) {
      return std::string("LADA package exceeded its declared installed size");
    }
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return "Failed to create LADA package directory: " + ec.message();
    // Only an execute bit of a runtime file carries over; models never run.
    const bool executable = layer == "runtime" && (entry.mode & 0111) != 0;
    // O_NOFOLLOW: a name some earlier package left as a link is not followed out.
    const int fd =
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return "Failed to extract LADA package: " + errno_text(errno);
    // Callers build the message first, so errno is read before ::close can change it.
    const auto close_with = [&](std::string message) -> Result<void, std::string> {
      ::close(fd);
      return message;
    };
    // Set explicitly because the mode given to ::open is reduced by the umask and has no effect on
    // a file that already exists.
    if (::fchmod(fd, executable ? 0755 : 0644) != 0) {
      return close_with("Failed to extract LADA package: " + errno_text(errno));
    }
    if (cancel) return close_with(std::string(kCancelled));
    while (true) {
      const auto got = tar.read(buffer.data(), buffer.size());
      if (!got) return close_with("Failed to extract LADA package: " + got.error());
      if (*got == 0) break;
      std::size_t done = 0;
      while (done < *got) {
        const ssize_t n = ::write(fd, buffer.data() + done, *got - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return close_with("Failed to extract LADA package: " + errno_text(errno));
        done += static_cast<std::size_t>(n);
      }
      // Looked at after each buffer, so cancelling a large file waits for at most 1 MiB of work.
      if (cancel) return close_with(std::string(kCancelled));
    }
    ::close(fd);
  }
}

// Unpacks in the given order into the same staging folder and stops at the first failure. Each
// package has its own entry count, size budget and duplicate check.
Result<void, std::string> extract_lada_packages(const std::vector<LadaPackageExtraction>& packages,
                                                const fs::path& staging,
                                                const std::atomic<bool>& cancel) {
  for (const auto& p : packages) {
    VARNICA_TRY_VOID(extract_lada_package(p.archive, staging, p.installed_size, p.layer, cancel));
  }
  return {};
}

}  // namespace varnica::addons::lada
