/*
 * Keeps one JSON object of credentials in a sealed file, with a copy in memory. Loading answers
 * from the copy when there is one, and otherwise opens, checks and parses the file. Storing checks
 * the limits, skips an unchanged object, and replaces the file through a synced temporary before
 * it updates the copy. The mutex guards the copy alone and is not held during file work.
 */
#include "shell/paired_credentials.hpp"

#include "core/errno_text.hpp"
#include "core/utf8.hpp"
#include "platform/dpapi.hpp"
#include "shell/ipc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bound into the sealed file, so a blob sealed for another purpose never opens here.
constexpr std::string_view kEntropy = "varnica.desktop.paired-server-credentials.v1";
// protect_data's blobs begin with this format byte, which no JSON text begins with.
constexpr char kSealedFormat = 1;

constexpr const char* kReadFailed = "Could not read stored paired-server credentials: ";
constexpr const char* kWriteFailed = "Could not write stored paired-server credentials: ";

// Writes all of `data` to `fd`, then syncs it.
bool write_and_sync(int fd, const platform::Bytes& data) {
  std::size_t done = 0;
  // A write may take fewer bytes than asked. With 5000 bytes and a first write of 4096, the next
  // starts at offset 4096 and asks for 904. A signal that interrupts the call just repeats it.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

// Failures are not cached, so the next call reads the file again. A missing file and an empty one
// both give {}, and that result is cached too.
Result<json> PairedServerCredentials::load() {
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_) return json_result(*cache_);
  }
  std::string text;
  std::error_code ec;
  const bool exists = fs::exists(file_, ec);
  if (ec) return Error::io(kReadFailed + ec.message());
  if (exists) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return Error::io(kReadFailed + errno_text(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error::io(kReadFailed + errno_text(errno));
    // A file without the format byte is taken as plain JSON text and goes through the same UTF-8
    // and parse checks.
    if (!bytes.empty() && bytes.front() == kSealedFormat) {
      auto opened = platform::unprotect_data(platform::Bytes(bytes.begin(), bytes.end()), kEntropy);
      if (!opened) return Error::io(kReadFailed + opened.error().message);
      text.assign(opened->begin(), opened->end());
    } else {
      text = std::move(bytes);
    }
    if (!is_valid_utf8(text))
      return Error::io(std::string(kReadFailed) + "stream did not contain valid UTF-8");
  }
  json value = json::object();
  if (!text.empty()) {
    // With exceptions off, bad JSON comes back as a discarded value, and the error text quotes
    // nothing from the file.
    value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Error::other("Stored paired-server credentials are corrupt");
  }
  std::lock_guard lock(cache_mutex_);
  cache_ = value;
  return json_result(std::move(value));
}

Result<void> PairedServerCredentials::store(const json& credentials) {
  if (!credentials.is_object()) return Error::other("Paired-server credentials must be an object");
  if (credentials.size() > kMaxPairedCredentialEntries)
    return Error::other("Too many paired-server credentials");
  const std::string compact = credentials.dump();
  // The limit applies to the compact text before sealing: 262144 bytes pass, 262145 do not.
  if (compact.size() > kMaxPairedCredentialBytes)
    return Error::other("Paired-server credential store is too large");
  {
    std::lock_guard lock(cache_mutex_);
    // With nothing cached yet the object is written even if the file already holds the same one.
    if (cache_ && *cache_ == credentials) return ok();
  }
  VARNICA_TRY_VOID(write_file(compact));
  // The copy changes only after the write succeeded, so storing the same object again after a
  // failure is not mistaken for an unchanged one.
  std::lock_guard lock(cache_mutex_);
  cache_ = credentials;
  return ok();
}

Result<void> PairedServerCredentials::write_file(const std::string& compact) {
  const fs::path folder = file_.parent_path();
  if (folder.empty()) return Error::other("Paired-server credential path has no parent");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::io("Could not create the credential directory: " + ec.message());
  // The folder holds the program's secrets: only its user may list or enter it.
  ::chmod(folder.c_str(), 0700);

  auto sealed = platform::protect_data(compact, kEntropy);
  if (!sealed) return Error::io(kWriteFailed + sealed.error().message);

  // A fresh file made here, never one that was left or planted under the temporary name.
  fs::path tmp = file_;
  // Appends to the file name itself, giving "name.json.tmp" in the same folder, so the rename
  // below stays within one directory.
  tmp += ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return Error::io(kWriteFailed + errno_text(errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::io(kWriteFailed + errno_text(errno));
  const bool written = write_and_sync(fd, *sealed);
  // Taken before close(), which may overwrite errno.
  const std::string write_error = errno_text(errno);
  ::close(fd);
  if (!written) return Error::io(kWriteFailed + write_error);

  // The data is already synced here, so the final name goes from the old complete file to the new
  // one in a single step. Syncing the folder afterwards makes the rename itself durable; a failure
  // there is ignored.
  if (::rename(tmp.c_str(), file_.c_str()) != 0)
    return Error::io("Could not finalize stored credentials: " + errno_text(errno));
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

}  // namespace varnica::shell
