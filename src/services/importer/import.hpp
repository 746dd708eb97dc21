// Importing one file of a watched directory into the store that keeps the directory's
// pictures (its own database or the library's main database): new content, a known path
// (unchanged or changed), a copy of content the folder or the store holds already, or a lost
// race with another import of the same content. Blocking; run on the blocking pool or a task
// worker. Any number of imports may run at once; they share only the databases.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/sqlite.hpp"
#include "services/importer/file_identity.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace varnica::db {
struct Library;
}
namespace varnica::services {
class BroadcastChannel;
}
namespace varnica::services::transcode {
class FfmpegTools;
}
namespace varnica::services::folder_store {
struct RecordedPath;
}

namespace varnica::services::importer {

enum class ImportStatus { Imported, Duplicate, Error };
// "imported", "duplicate", "error".
std::string_view import_status_text(ImportStatus status);

struct ImportOutcome {
  std::optional<std::int64_t> image_id;  // absent for Error
  std::int64_t directory_id = 0;
  std::optional<std::string> filename;  // for Imported and the race-resolved Duplicate
  std::optional<std::string> message;   // for Duplicate and Error
  ImportStatus status = ImportStatus::Error;
};

// The size of the thumbnails the import makes.
inline constexpr std::uint32_t kImportThumbnailSize = 400;

// How long retry_on_busy waits before its second attempt; the wait doubles after that.
inline constexpr std::chrono::milliseconds kBusyRetryBase{100};

struct ImportOptions {
  const Clock* clock = &Clock::system();  // for created_at
  std::chrono::milliseconds busy_retry_base = kBusyRetryBase;
  transcode::FfmpegTools* ffmpeg = nullptr;  // null: the process-wide tools
};

// Records `path` in the pictures of directory `directory_id` of `library`. `fast_import`
// leaves out the video probe, the perceptual hash and the thumbnail. A picture new to the
// directory (new content, or in the main database content only other folders held, which
// gains a file row of this folder) is Imported: it sends "image_added" on `library_events`
// (the library channel of EventChannels) and raises the directory's image_count. Missing or
// non-regular paths give an Error outcome; NotFound "Directory not found" for a directory the
// library does not watch; pool, hashing and database failures an AppError.
AppResult<ImportOutcome> import_file(BroadcastChannel& library_events, db::Library& library,
                                     const std::string& path, std::int64_t directory_id,
                                     bool fast_import, const ImportOptions& options = {});

// The outcome import_file gives `recorded` when the file it describes, now `stat`, still has
// the recorded size and modification time and its row is available; nothing when the file
// needs import_file (changed, or a row to mark available again).
std::optional<ImportOutcome> unchanged_outcome(const folder_store::RecordedPath& recorded,
                                               const FileStat& stat, std::int64_t directory_id);

// Runs one database write up to three times while it fails with SQLITE_BUSY or
// SQLITE_LOCKED, waiting `base` and then twice `base` between attempts and logging each
// retry. Other errors, and the third failure, are returned unchanged.
template <class F>
auto retry_on_busy(std::string_view operation, F&& write,
                   std::chrono::milliseconds base = kBusyRetryBase) -> decltype(write()) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto result = write();
    if (result || attempt == kAttempts || !db::is_busy(result.error())) return result;
    const auto wait = base * (1 << (attempt - 1));
    log_warn("varnica_lib::services::importer",
             fmt::format("Database busy during {}, retrying in {}ms (attempt {}/{})", operation,
                         wait.count(), attempt, kAttempts));
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace varnica::services::importer
