// One uploaded file: staged privately in the temporary folder as it arrives, moved (never
// replacing a file) into a watched folder of its library and imported from there, so the
// image's file outlives the request. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "platform/file_ops.hpp"
#include "services/access/zones.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/control.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::images {

// The staging extension of an upload's file name: the text after the last "." of its last
// component (a leading "." starts none), kept when it is ASCII letters and digits, else "bin".
std::string upload_extension(std::string_view filename);

// An upload's bytes as they arrive, in a new private file of the temporary folder,
// "varnica_upload_{uuid}.{ext}" (created exclusively, mode 0600 until it is finished, then
// 0666 less the process umask), removed again unless the upload is placed.
// Move-constructible, not copyable.
class StagedUpload {
 public:
  // The file for an upload named `filename` (its extension as upload_extension says);
  // Internal "IO error: ..." when it cannot be created.
  static AppResult<StagedUpload> create(std::optional<std::string> filename);
  StagedUpload(StagedUpload&& other) noexcept;
  ~StagedUpload();

  // Appends `bytes`; Internal "IO error: ..." (the file is then removed).
  AppResult<void> append(std::string_view bytes);
  // Syncs and closes the file once all bytes are in; Internal "IO error: ...".
  AppResult<void> finish();
  // Moves the finished file to `to` unless something has that name
  // (platform::move_file_no_replace); once moved it is no longer this object's to remove.
  Result<void, platform::MoveError> move_to(const std::filesystem::path& to);

  // As the client named the upload.
  const std::optional<std::string>& filename() const { return filename_; }
  // Where it is staged until it is placed.
  const std::filesystem::path& path() const { return path_; }

 private:
  StagedUpload(std::filesystem::path path, int fd, std::optional<std::string> filename)
      : path_(std::move(path)), fd_(fd), filename_(std::move(filename)) {}
  void discard();

  std::filesystem::path path_;  // empty once placed or discarded
  int fd_ = -1;                 // open until finished
  std::optional<std::string> filename_;
};

struct Upload {
  StagedUpload file;  // finished
  // The target directory; absent: the first visible one in folder-listing order.
  std::optional<std::int64_t> directory_id;
  bool auto_tag = false;  // queue a tag task for a newly imported image
};

struct UploadOutcome {
  std::int64_t directory_id = 0;
  importer::ImportOutcome import;
};

// Places the upload in a folder of `library` and imports it, then queues its metadata (and
// tag) tasks in the queue of `primary`. BadRequest naming the upload's extension when it is
// not one the library imports or the content is not of that type; BadRequest "No watch
// directories configured. Add a directory first." or "Directory {id} does not exist" (also
// for a directory `visible` leaves out); ServiceUnavailable "Drive is offline" when the
// folder's drive is not there; Internal "IO error: ..." for the file. The staged file is gone
// unless placed.
AppResult<UploadOutcome> import_upload(BroadcastChannel& library_events, const db::Library& primary,
                                       db::Library& library, task_queue::WakeSignal& wake,
                                       const access::VisibleDirectories& visible, Upload upload);

}  // namespace varnica::services::images
