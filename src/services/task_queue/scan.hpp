// The directory scan task: walks a watched directory, hands every importable file to the
// importer, optionally forgets vanished files, and stores the directory's fresh counts.
// Blocking; run it as one job on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "services/importer/file_identity.hpp"
#include "services/task_queue/context.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace varnica::services::task_queue {

struct ScanOptions {
  bool recursive = true;
  bool clean_deleted = false;
  bool fast_import = true;
  // Once cancelled, the walk imports no more files and the scan ends without its counts.
  CancellationToken token;
};

struct ScanSummary {
  std::uint64_t found = 0;       // importable files
  std::uint64_t imported = 0;    // recorded as new images
  std::uint64_t duplicates = 0;  // path or content known already
  // Of the duplicates, recorded paths with their recorded size and modification time, which
  // the importer was not asked about.
  std::uint64_t unchanged = 0;
  std::uint64_t errors = 0;      // the importer failed
};

using FileVisitor = std::function<void(const std::string& path, const importer::FileStat&)>;

// Calls `visit` for every regular file below `root`, with its stat (links followed; only the
// folder's own entries unless `recursive`), in listing order, depth first. Folders and
// entries that cannot be read are skipped, and a link back to a folder being walked (same
// device and inode) is not entered again.
void walk_files(const std::filesystem::path& root, bool recursive, const FileVisitor& visit);

// True when some component of the path is exactly "dumpster": such files are never imported.
bool in_dumpster(std::string_view path);

// Scans directory `directory_id` of `library` at `directory_path`: imports its files into
// the store that keeps its pictures (those recorded with their present size and modification
// time are left as they are) and updates its `watch_directories` row (last scan time and the
// three counts of that store). Fails with "Directory does not exist: {path}" (bad request)
// when the path is no folder, NotFound "Directory not found" when the library watches no such
// directory. A scan whose
// token is cancelled stops importing and returns what it did so far; the files it did not
// reach are for another scan.
AppResult<ScanSummary> run_directory_scan(const TaskContext& context, db::Library& library,
                                          std::int64_t directory_id,
                                          const std::string& directory_path, ScanOptions options);

}  // namespace varnica::services::task_queue
