/*
 * Answers what the importer needs to know about a path: whether its name qualifies, whether its
 * content fits that name, digests of its bytes, its times and its pixel size. The name checks work
 * on the path text without touching the disk and rest on lowercase_extension, which also picks the
 * branch in the content and dimension checks. The three hash functions share one course: open,
 * feed an XXH64 state, format the digest as hex; they differ in which bytes they feed. Failures
 * come back as an Error, an empty optional or false, depending on the function. Calls share no
 * changing state of this code, so their order is free.
 */
#include "services/importer/file_identity.hpp"

#include "core/utf8.hpp"
#include "services/events.hpp"
#include "services/importer/image_header.hpp"
#include "services/transcode/ffmpeg_probe.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace varnica::services::importer {
namespace {

// Changing this or kSampleBytes changes the digests computed for unchanged files, so they would no
// longer match stored ones.
constexpr std::size_t kHeadTailBytes = 65536;
constexpr std::size_t kSampleBytes = 16384;
// Only a buffer size: XXH64 gives the same digest however its input is split, so this one can
// change without altering hashes.
constexpr std::size_t kWholeFileChunk = 65536;

// Together with kImageExtensions this must hold the same 13 names as supported_extensions. The
// lists are separate, so a new extension has to be added in both places.
constexpr std::array<const char*, 5> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "webm"};
constexpr std::array<const char*, 8> kImageExtensions = {"png",  "jpg", "jpeg", "gif",
                                                         "webp", "bmp", "tiff", "tif"};

template <std::size_t N>
bool contains(const std::array<const char*, N>& list, const std::string& value) {
  for (const char* item : list) {
    if (value == item) return true;
  }
  return false;
}

// The final component of a path as bytes; empty for "..", the root and the empty path.
std::string final_component(const std::filesystem::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Peels trailing "/." parts and the slashes before them, so "a/b/./" gives "b". The size guard
  // leaves "/." alone; its last component is then ".", which counts as empty below.
  while (s.size() > 2 && s.ends_with("/.")) {
    s.resize(s.size() - 2);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
  }
  const auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == ".." || name == ".") return {};
  return name;
}

std::string lowercase_utf8(const std::string& text) {
  // g_utf8_strdown needs valid UTF-8, which the caller has checked, and returns a new string that
  // must be released with g_free.
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

std::string io_error_text(int err) {
  return std::strerror(err);
}

// An open file descriptor, closed on scope exit.
class Fd {
 public:
  // Takes ownership of the descriptor. Copying is deleted because two owners would close the same
  // number twice, perhaps after it had been reused for another file.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<int> open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::io(io_error_text(errno));
  return fd;
}

// Asks the open descriptor rather than the path, so size and bytes belong to the same file even if
// the path is replaced meanwhile.
Result<std::uint64_t> open_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::io(io_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads exactly `len` bytes at `offset`; fewer (the file shrank) is an error.
Result<void> read_exact(int fd, std::uint64_t offset, std::size_t len, std::vector<char>& buf) {
  // Callers hash buf.size() bytes, so the buffer is cut to exactly this read even when a longer
  // one used it before. With `len` 0 the loop is skipped and the read succeeds.
  buf.resize(len);
  std::size_t done = 0;
  while (done < len) {
    // pread may deliver less than asked, hence the loop; each turn resumes at `done`.
    const ssize_t got =
        ::pread(fd, buf.data() + done, len - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::io(io_error_text(errno));
    }
    if (got == 0) return Error::io("failed to fill whole buffer");
    done += static_cast<std::size_t>(got);
  }
  return ok();
}

struct StateDeleter {
  void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};
using HashState = std::unique_ptr<XXH64_state_t, StateDeleter>;

HashState new_state() {
  HashState state(XXH64_createState());
  XXH64_reset(state.get(), 0);
  return state;
}

void feed_size(XXH64_state_t* state, std::uint64_t size) {
  unsigned char le[8];
  // Shifting fixes the byte order whatever the machine's own: 65536 becomes 00 00 01 00 00 00 00
  // 00.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(size >> (8 * i));
  XXH64_update(state, le, sizeof le);
}

std::string digest_hex(XXH64_state_t* state) {
  // Zero padding keeps the length at 16, so a digest of 255 reads 00000000000000ff.
  return fmt::format("{:016x}", static_cast<std::uint64_t>(XXH64_digest(state)));
}

// The (offset, length) reads of the sampled hash for a file of `size` bytes.
std::vector<std::pair<std::uint64_t, std::size_t>> perceptual_samples(std::uint64_t size) {
  // An empty file has no samples; its hash covers only the eight size bytes.
  if (size == 0) return {};
  if (size <= 3 * kSampleBytes) return {{0, static_cast<std::size_t>(size)}};
  // For 100,000 bytes the samples start at 0, 41,808 and 83,616. This branch starts at 49,153
  // bytes, where the samples at 0, 16,384 and 32,769 still do not overlap.
  return {{0, kSampleBytes},
          {size / 2 - kSampleBytes / 2, kSampleBytes},
          {size - kSampleBytes, kSampleBytes}};
}

std::chrono::system_clock::time_point to_time_point(std::int64_t sec, std::int64_t nsec) {
  // The explicit cast is needed where the system clock ticks more coarsely than a nanosecond; the
  // excess is then cut off.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

}  // namespace

const std::vector<std::string>& supported_extensions() {
  static const std::vector<std::string> list = {"png", "jpg",  "jpeg", "gif", "webp", "bmp", "tiff",
                                                "tif", "webm", "mp4",  "mov", "avi",  "mkv"};
  return list;
}

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
  const std::string name = final_component(path);
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension, so ".png" has none while ".a.png"
  // has "png".
  if (name.empty() || dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return lowercase_utf8(ext);
}

bool is_video_file(const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path);
  return ext && contains(kVideoExtensions, *ext);
}

bool is_sidecar_image_name(const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path);
  if (!ext || !contains(kImageExtensions, *ext)) return false;
  const std::string name = final_component(path);
  if (!is_valid_utf8(name)) return false;
  // Every dot of the name counts, so "my.photo.png" is taken for a side-car as much as
  // "clip.mp4.jpg". Videos have returned already, so "my.clip.mp4" is not affected.
  return std::count(name.begin(), name.end(), '.') >= 2;
}

bool is_importable_file(const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path);
  if (!ext) return false;
  const auto& list = supported_extensions();
  if (std::find(list.begin(), list.end(), *ext) == list.end()) return false;
  return !is_sidecar_image_name(path);
}

Result<std::string> compute_file_hash(const std::filesystem::path& path) {
  Fd fd(VARNICA_TRY(open_read(path)));
  const std::uint64_t size = VARNICA_TRY(open_file_size(fd.get()));
  auto state = new_state();
  feed_size(state.get(), size);
  std::vector<char> buf;
  const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadTailBytes));
  VARNICA_TRY_VOID(read_exact(fd.get(), 0, head, buf));
  XXH64_update(state.get(), buf.data(), buf.size());
  // Strictly greater, so head and tail never overlap: at 131,073 bytes the tail starts at 65,537.
  // Up to 131,072 bytes only the head is read, so a 100,000-byte file is hashed from its size and
  // first 65,536 bytes.
  if (size > 2 * kHeadTailBytes) {
    VARNICA_TRY_VOID(read_exact(fd.get(), size - kHeadTailBytes, kHeadTailBytes, buf));
    XXH64_update(state.get(), buf.data(), buf.size());
  }
  return digest_hex(state.get());
}

// Feeds the state in the same order as compute_file_hash, so up to 48 KiB, where both cover the
// whole file, the two digests are equal.
std::optional<std::string> compute_perceptual_hash(const std::filesystem::path& path) {
  auto opened = open_read(path);
  if (!opened) return std::nullopt;
  Fd fd(*opened);
  const auto size = open_file_size(fd.get());
  if (!size) return std::nullopt;
  auto state = new_state();
  feed_size(state.get(), *size);
  std::vector<char> buf;
  for (const auto& [offset, len] : perceptual_samples(*size)) {
    if (!read_exact(fd.get(), offset, len, buf)) return std::nullopt;
    XXH64_update(state.get(), buf.data(), buf.size());
  }
  return digest_hex(state.get());
}

// The size is not fed first, unlike in the two hashes above, so its digests are not comparable
// with theirs. It reads until end of file without expecting a particular length.
Result<std::string> hash_whole_file(const std::filesystem::path& path) {
  Fd fd(VARNICA_TRY(open_read(path)));
  auto state = new_state();
  std::vector<char> buf(kWholeFileChunk);
  while (true) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::io(io_error_text(errno));
    }
    if (got == 0) break;
    XXH64_update(state.get(), buf.data(), static_cast<std::size_t>(got));
  }
  return digest_hex(state.get());
}

Result<FileStat> stat_file(const std::filesystem::path& path) {
  // AT_FDCWD makes a relative path count from the working directory, as with plain stat.
  return stat_file_at(AT_FDCWD, path.c_str());
}

Result<FileStat> stat_file_at(int folder_fd, const char* name) {
  struct statx sx {};
  if (::statx(folder_fd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
      0) {
    return Error::io(io_error_text(errno));
  }
  FileStat st;
  st.size = sx.stx_size;
  st.is_regular = S_ISREG(sx.stx_mode);
  st.is_directory = S_ISDIR(sx.stx_mode);
  st.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.inode = sx.stx_ino;
  st.modified = to_time_point(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // The kernel sets this bit only when it filled in the birth time; without the check a missing
  // one would read as 1970.
  if (sx.stx_mask & STATX_BTIME) {
    st.created = to_time_point(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  return st;
}

std::optional<std::string> file_time_to_rfc3339(std::chrono::system_clock::time_point t) {
  if (t < std::chrono::system_clock::time_point{}) return std::nullopt;
  return rfc3339_utc(t);
}

FileTimesText file_times_rfc3339(const FileStat& stat) {
  FileTimesText out;
  out.modified = file_time_to_rfc3339(stat.modified);
  if (stat.created) out.created = file_time_to_rfc3339(*stat.created);
  // Also applies when a creation time exists but lies before 1970 and so has no text. If the
  // modification time has none either, both stay empty.
  if (!out.created) out.created = out.modified;
  return out;
}

namespace {

// The first box types of an ISO media file (mp4, mov); QuickTime writers may lead with any.
constexpr std::array<std::string_view, 7> kLeadingMediaBoxes = {"ftyp", "moov", "mdat", "wide",
                                                                "free", "skip", "pnot"};

bool video_signature_matches(const std::filesystem::path& path, const std::string& ext) {
  // Twelve bytes reach the end of the furthest mark tested, the "AVI " at offset 8. A shorter file
  // matches nothing.
  char head[12] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof head)) return false;
  const std::string_view h(head, sizeof head);
  if (ext == "mp4" || ext == "mov") {
    // An ISO box starts with a four-byte size, so its type is at offset 4.
    return std::find(kLeadingMediaBoxes.begin(), kLeadingMediaBoxes.end(), h.substr(4, 4)) !=
           kLeadingMediaBoxes.end();
  }
  // Both containers open with the same EBML mark, so a webm file named .mkv passes, and the
  // reverse.
  if (ext == "webm" || ext == "mkv") return h.starts_with("\x1A\x45\xDF\xA3");
  if (ext == "avi") return h.starts_with("RIFF") && h.substr(8, 4) == "AVI ";
  return false;
}

}  // namespace

bool content_matches_extension(const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path);
  if (!ext) return false;
  if (contains(kVideoExtensions, *ext)) return video_signature_matches(path, *ext);
  const auto format = image_format_for_extension(*ext);
  if (!format) return false;
  const auto header = read_image_header(path);
  return header && header->format == *format;
}

std::optional<Dimensions> media_dimensions(const std::filesystem::path& path) {
  // The extension alone picks the branch. The image reader then goes by content, so a PNG named
  // .jpg still gets its size.
  if (is_video_file(path)) {
    const auto probe = transcode::probe_video(path.string());
    if (!probe) return std::nullopt;
    return Dimensions{probe->width, probe->height};
  }
  // Our own header reader: no decoder runs, whatever size the file claims.
  const auto header = read_image_header(path);
  if (!header) return std::nullopt;
  return shown_size(*header);
}

}  // namespace varnica::services::importer
