// Small file primitives of the in-place image edits: a guard that deletes a temporary file
// unless told to keep it, the content check by sampled hash, and the flush to disk.
// Blocking; safe from any thread (a guard belongs to one thread).
#pragma once
#include "core/app_error.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace varnica::services::image_ops {

inline constexpr std::string_view kImageChanged = "Image changed since the adjustment operation started";

// Deletes its file when released while armed (a failure is ignored).
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Internal "Hash error: ..." when the file cannot be read; BadRequest "Image changed since the
// adjustment operation started" when its sampled hash is not exactly `expected`.
AppResult<void> ensure_file_hash_unchanged(const std::filesystem::path& path,
                                           std::string_view expected);

// Opens the file for writing, fsyncs it and closes it; the error is the system's text.
Result<void, std::string> sync_file_to_disk(const std::filesystem::path& path);

// Internal "IO error: {text}".
AppError app_error_from_io(std::string_view text);

}  // namespace varnica::services::image_ops
