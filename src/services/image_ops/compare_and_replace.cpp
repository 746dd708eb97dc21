/*
 * Puts a prepared file in the place of a target, provided the target still had the expected
 * content. The files are exchanged first and the hash is checked afterwards, on the content that
 * was really displaced, so a change made just before the exchange is noticed too. On a mismatch a
 * second exchange puts the displaced content back. A TempFileGuard deletes its file unless
 * disarmed, so each guard is disarmed wherever its file may hold content that must survive.
 */
#include "services/image_ops/compare_and_replace.hpp"

#include "core/files.hpp"
#include "platform/file_ops.hpp"
#include "services/importer/file_identity.hpp"

#include <fmt/format.h>

namespace varnica::services::image_ops {
namespace {

namespace fs = std::filesystem;

// Stays in the target's directory, because a rename cannot cross file systems.
fs::path sibling(const fs::path& target, std::string_view prefix) {
  return target.parent_path() / unique_temp_name(prefix);
}

AppResult<void> exchange_files(const fs::path& target, const fs::path& replacement,
                               const fs::path& displaced) {
  if (auto done = platform::exchange_into_place(target, replacement, displaced); !done) {
    return AppError::internal("Failed to atomically exchange image: " + done.error());
  }
  return {};
}

// After a failed exchange: when the target's name is empty and the displaced name holds a
// regular file, that file goes back under the target. The displaced name is never deleted.
AppResult<void> repair_partial_replacement(TempFileGuard& displaced, const fs::path& target) {
  displaced.disarm();
  std::error_code ec;
  if (fs::exists(target, ec)) return {};
  const auto status = fs::symlink_status(displaced.path(), ec);
  if (ec || !fs::is_regular_file(status)) return {};
  if (auto moved = platform::replace_file_durably(displaced.path(), target); !moved) {
    return AppError::internal(
        fmt::format("Failed to restore image after partial Windows replacement: {} (preserved at {})",
                    moved.error(), displaced.path().string()));
  }
  return {};
}

// Puts the captured content back under the target; always answers an error: `cause`, or
// the restore's own failure.
AppError restore_captured_image(TempFileGuard& captured, const fs::path& target,
                                std::string_view placed_hash, const AppError& cause,
                                Placed placed) {
  // Receives what the second exchange pushes out of the target: our placed content, unless
  // somebody has written there since.
  TempFileGuard rollback(sibling(target, ".varnica-rollback-"));
  if (auto back = exchange_files(target, captured.path(), rollback.path()); !back) {
    // The captured file may be the last copy of the original image, so it stays on disk when it
    // could not be put back.
    captured.disarm();
    if (auto repaired = repair_partial_replacement(rollback, target); !repaired) {
      return repaired.error();
    }
    return AppError::internal(fmt::format("Failed to restore captured image after {}: {}",
                                          cause.text(), back.error().text()));
  }
  captured.disarm();
  // A different hash means that the target was changed after our exchange; that newer content is
  // kept and its path reported.
  if (!ensure_file_hash_unchanged(rollback.path(), placed_hash)) {
    rollback.disarm();
    return AppError::internal(
        fmt::format("A newer external image was preserved at {} while restoring after {}",
                    rollback.path().string(), cause.text()));
  }
  // With OnlyCopy the placed content is kept as well, and the error names its path.
  if (placed == Placed::OnlyCopy) {
    rollback.disarm();
    return AppError::internal(fmt::format("{} (backup preserved at {})", cause.message(),
                                          rollback.path().string()));
  }
  return cause;  // the rollback guard deletes our own prepared content
}

}  // namespace

AppResult<void> compare_and_replace_file(TempFileGuard& prepared, const fs::path& target,
                                         std::string_view expected, Placed placed) {
  // Taken before the exchange, while the content is still under this name; restore_captured_image
  // needs it to recognise our own file.
  auto placed_hash = importer::compute_file_hash(prepared.path());
  if (!placed_hash) return app_error_from_io(placed_hash.error().message);
  TempFileGuard captured(sibling(target, ".varnica-cas-"));
  if (auto swapped = exchange_files(target, prepared.path(), captured.path()); !swapped) {
    // If the repair fails too, its error is returned in place of the exchange's.
    VARNICA_TRY_VOID(repair_partial_replacement(captured, target));
    return swapped.error();
  }
  prepared.disarm();
  if (auto same = ensure_file_hash_unchanged(captured.path(), expected); !same) {
    return restore_captured_image(captured, target, *placed_hash, same.error(), placed);
  }
  std::error_code ec;
  // Until this removal succeeds the old content can still be put back, so a failure here undoes
  // the whole replacement. remove answers false without an error code when the file is absent.
  if (!fs::remove(captured.path(), ec) || ec) {
    const AppError cause = AppError::internal(
        "Failed to remove replaced image: " + (ec ? ec.message() : std::string("not found")));
    return restore_captured_image(captured, target, *placed_hash, cause, placed);
  }
  captured.disarm();
  return {};
}

}  // namespace varnica::services::image_ops
