/*
 * Implements the file steps the in-place edits build on, with failures turned into error values,
 * except in the guard's destructor, which drops them.
 */
#include "services/image_ops/file_guard.hpp"

#include "services/importer/file_identity.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace varnica::services::image_ops {

TempFileGuard::~TempFileGuard() {
  if (!armed_) return;
  std::error_code ec;
  // The error_code overload does not throw on a file system error, and a file already gone is no
  // error.
  std::filesystem::remove(path_, ec);
}

AppResult<void> ensure_file_hash_unchanged(const std::filesystem::path& path,
                                           std::string_view expected) {
  auto hash = importer::compute_file_hash(path);
  if (!hash) return AppError::from_hash_io(hash.error().message);
  if (*hash != expected) return AppError::bad_request(std::string(kImageChanged));
  return {};
}

Result<void, std::string> sync_file_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  const int synced = ::fsync(fd);
  // Saved before close, which may overwrite errno and hide why the fsync failed.
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::string(std::strerror(err));
  return {};
}

AppError app_error_from_io(std::string_view text) {
  return AppError::internal("IO error: " + std::string(text));
}

}  // namespace varnica::services::image_ops
