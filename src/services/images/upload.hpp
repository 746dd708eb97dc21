// One uploaded file: staged privately in the temporary folder, moved (never replacing a file)
// into a watched folder of the primary library and imported from there, so the image's file
// outlives the request. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/control.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::images {

// The staging extension of an upload's file name: the text after the last "." of its last
// component (a leading "." starts none), kept when it is ASCII letters and digits, else "bin".
std::string upload_extension(std::string_view filename);

struct Upload {
  const std::string* content = nullptr;  // the file's bytes
  std::optional<std::string> filename;   // as the client named it
  // The target directory; absent: the first visible one in folder-listing order.
  std::optional<std::int64_t> directory_id;
  bool auto_tag = false;  // queue a tag task for a newly imported image
};

struct UploadOutcome {
  std::int64_t directory_id = 0;
  importer::ImportOutcome import;
};

// Places and imports the upload, then queues its metadata (and tag) tasks. BadRequest "No
// watch directories configured. Add a directory first." or "Directory {id} does not exist"
// (also for a directory `visible` leaves out); Internal "IO error: ..." for the file.
AppResult<UploadOutcome> import_upload(BroadcastChannel& library_events, db::Library& library,
                                       task_queue::WakeSignal& wake,
                                       const access::VisibleDirectories& visible,
                                       const Upload& upload);

}  // namespace varnica::services::images
