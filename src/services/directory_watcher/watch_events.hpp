// Watch-event handling: the notifier's changes become imports, in-place renames and
// forgotten files of the directory's pictures, in whichever store keeps them.
// `handle_watch_event` runs on the notifier's thread and only filters and starts jobs; the
// jobs run on the runtime and its blocking pool. The other functions are blocking and safe on
// any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/sqlite.hpp"
#include "platform/notifier.hpp"
#include "services/directory_watcher/services.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace varnica::services::directory_watcher {

class ImportGate;
struct EnabledDirectory;

// Built once per watch and handed with each of its notifications.
struct WatchContext {
  std::shared_ptr<const WatcherServices> services;
  std::shared_ptr<ImportGate> gate;
  LibraryPtr library;
  std::int64_t directory_id = 0;
};

void handle_watch_event(const WatchContext& ctx, const Result<platform::ChangeEvent>& event);

// True for a regular file (links followed) that the importer takes and that has no path
// component named exactly "dumpster".
bool passes_import_filter(const std::filesystem::path& path);

// True when the directory's store records exactly this path; false on any failure.
bool is_path_recorded(db::Library& library, std::int64_t directory_id, const std::string& path);

// Fills in image_count, tagged_count, favorited_count and age_detected_count of the listed
// directories whose image_count is still 0, and age_detected_count alone where it was never
// counted, from the store that keeps each one's pictures. Failures pass silently.
void refresh_directory_counts(const std::vector<EnabledDirectory>& directories);

enum class RenameResult { Renamed, NewPathKnown, OldPathUnknown };

// Moves the directory's file row of `from` to `to` in place (path, extension, and the image's
// file names unless another folder shows it), keeping the image with its tags, ratings and
// history. Changes nothing when `to` is recorded already or `from` is not. Gives the image id
// when renamed.
Result<std::pair<RenameResult, std::int64_t>> rename_file_record(db::Library& library,
                                                                 std::int64_t directory_id,
                                                                 const std::string& from,
                                                                 const std::string& to);

// Moves the directory's file rows below folder `from` to lie below `to`, and the images'
// import_source with them. A row whose new path is recorded already keeps its old path.
Result<void> rename_folder_records(db::Library& library, std::int64_t directory_id,
                                   const std::string& from, const std::string& to);

}  // namespace varnica::services::directory_watcher
