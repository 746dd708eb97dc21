/*
 * Finishes a folder's import in two passes and then queues age detection for it. The first pass
 * lists pictures without a thumbnail and renders them on several threads that share an atomic
 * index; failures are collected and recorded by the calling thread once the pool has joined. The
 * second pass runs on the calling thread and fills in missing perceptual hashes, borrowed from
 * another store of the library where possible, and missing video sizes and durations. Cancellation
 * is looked at between items, and a cancelled job returns without an error and keeps what it has
 * done.
 */
#include "services/task_queue/import_completion.hpp"

#include "core/log.hpp"
#include "services/events.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/thumbnail_failures.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/task_queue/age_queueing.hpp"
#include "services/task_queue/blocking.hpp"
#include "services/task_queue/folder_progress.hpp"
#include "services/task_queue/image_import.hpp"
#include "services/task_queue/task_store.hpp"
#include "services/task_queue/worker.hpp"
#include "services/transcode/ffmpeg_probe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace varnica::services::task_queue {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kThumbnailProgressEvery = 5;
constexpr std::uint64_t kHashingProgressEvery = 10;

struct ThumbnailWorkItem {
  std::int64_t image_id = 0;
  std::string file_hash;
  fs::path thumbnail;
  std::string original_path;
};

// The items whose thumbnail failed in this pass, recorded on the job's connection after it.
struct FailedThumbnails {
  std::mutex mu;
  // These point into the work list, which must stay alive and unchanged in size until the failures
  // are recorded; pool threads add to it under mu.
  std::vector<const ThumbnailWorkItem*> items;
};

struct HashingWorkItem {
  std::int64_t image_id = 0;
  std::string file_hash;
  std::optional<std::string> perceptual_hash;
  std::optional<std::int64_t> width;
  std::optional<double> duration;
  std::string original_path;
};

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

struct OpenFolder {
  int fd = -1;  // -1 when it could not be opened
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the thumbnails folder, open as `folder_fd`, holds the thumbnail of `file_hash`: one
// look-up of the name in the folder, so a pass over many images costs no more than `find`.
bool thumbnail_present(int folder_fd, std::string_view file_hash) {
  const std::string_view key = file_hash.substr(0, 16);
  // An unopened folder counts as not holding the thumbnail; thumbnail_work then decides by the
  // full path. A hash starting with 0123456789abcdef is looked up as 0123456789abcdef.webp.
  if (folder_fd < 0 || !importer::is_thumbnail_hash(key)) return false;
  const std::string name = std::string(key) + ".webp";
  return ::faccessat(folder_fd, name.c_str(), F_OK, 0) == 0;
}

AppResult<std::vector<ThumbnailWorkItem>> thumbnail_work(folder_store::FolderStore& store) {
  db::Library& library = store.library();
  std::vector<ThumbnailWorkItem> work;
  // With no writable folder the list is empty, so the job skips the thumbnail pass and goes
  // straight on to hashing.
  if (!library.writable_thumbnails_dir()) return work;
  const OpenFolder thumbnails{
      ::open(library.thumbnails_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  VARNICA_TRY_VOID(folder_store::each_present_picture(
      store, folder_store::PictureSet::All, [&](folder_store::PresentPicture&& picture) {
        // The tests run from the quick name look-up to the path checks and last to the record of
        // earlier failures, so pictures that have their thumbnail cost the least.
        if (thumbnail_present(thumbnails.fd, picture.file_hash)) return;
        auto thumbnail = thumbnail_file(library, picture.file_hash);
        if (!thumbnail || file_exists(*thumbnail) || !file_exists(picture.original_path)) return;
        // A file whose thumbnail failed before, unchanged since, would only fail again.
        if (importer::thumbnail_failed_before(store.conn(), picture.file_hash,
                                              picture.original_path)) {
          return;
        }
        work.push_back({picture.image_id, std::move(picture.file_hash), std::move(*thumbnail),
                        std::move(picture.original_path)});
      }));
  return work;
}

AppResult<std::vector<HashingWorkItem>> hashing_work(folder_store::FolderStore& store) {
  std::vector<HashingWorkItem> work;
  // The list is gathered in full before the hashing pass updates these rows, so the read is over
  // when the writing starts.
  VARNICA_TRY_VOID(folder_store::each_present_picture(
      store, folder_store::PictureSet::Unfinished, [&](folder_store::PresentPicture&& picture) {
        work.push_back({picture.image_id, std::move(picture.file_hash),
                        std::move(picture.perceptual_hash), picture.width, picture.duration,
                        std::move(picture.original_path)});
      }));
  return work;
}

// Where else the library may hold a perceptual hash of the same content: the main database
// unless the folder is kept there (its picture row is then the library's only one of that
// content), and the own database of every other folder that keeps one.
struct OtherStores {
  bool main = false;
  std::vector<std::int64_t> own_folders;
};
AppResult<OtherStores> other_stores(const folder_store::FolderStore& store) {
  OtherStores others{!store.in_main(), {}};
  for (const auto& folder : VARNICA_TRY(folder_store::list_folders(store.library()))) {
    if (folder.id != store.directory_id() && folder.storage == db::FolderStorage::OwnDatabase) {
      others.own_folders.push_back(folder.id);
    }
  }
  return others;
}

std::optional<std::string> perceptual_hash_in(db::Connection& conn, const std::string& file_hash) {
  auto value = conn.query_value<std::string>(
      "SELECT perceptual_hash FROM images WHERE file_hash = ?1 AND perceptual_hash IS NOT NULL "
      "LIMIT 1",
      file_hash);
  // The value is a result around an optional: a failed query and a query without a row both come
  // out as no hash.
  return value && *value ? std::optional(**value) : std::nullopt;
}

// The perceptual hash another store of the library already holds for the same content; one
// that cannot be asked is passed over.
std::optional<std::string> known_perceptual_hash(folder_store::FolderStore& store,
                                                 const OtherStores& others,
                                                 const std::string& file_hash) {
  if (others.main) {
    if (auto main = store.main()) {
      if (auto hash = perceptual_hash_in(**main, file_hash)) return hash;
    }
  }
  // The search ends at the first hash found; until then each look-up opens one store after
  // another, so its cost grows with the number of folders that keep their own database.
  for (const std::int64_t other : others.own_folders) {
    auto folder =
        folder_store::FolderStore::open_as(store.library(), other, db::FolderStorage::OwnDatabase);
    if (!folder) continue;
    if (auto hash = perceptual_hash_in(folder->conn(), file_hash)) return hash;
  }
  return std::nullopt;
}

void thumbnail_worker(const CancellationToken& token, std::atomic<std::size_t>& next,
                      std::atomic<std::uint64_t>& processed, std::atomic<std::uint64_t>& written,
                      const std::vector<ThumbnailWorkItem>& work, const TaskContext& ctx,
                      std::int64_t directory_id, const FolderProgress& progress,
                      FailedThumbnails& failed) {
  const std::uint64_t total = work.size();
  while (!token.is_cancelled()) {
    // The atomic increment hands each index to one thread, so the items need no lock. With three
    // items and two threads, 0, 1 and 2 are worked on once, and 3 and 4 end the threads.
    const std::size_t index = next.fetch_add(1);
    if (index >= work.size()) return;
    const auto& item = work[index];
    if (make_thumbnail(item.original_path, item.thumbnail)) {
      written.fetch_add(1);
    } else {
      std::lock_guard lock(failed.mu);
      failed.items.push_back(&item);
    }
    // fetch_add returns the old value, so each thread gets its own count and just one can see the
    // total. Twelve items give progress at 5, 10 and 12, though events of different threads may
    // arrive out of order.
    const std::uint64_t done = processed.fetch_add(1) + 1;
    emit_event(
        ctx.events.library, "image_updated",
        {{"image_id", item.image_id}, {"directory_id", directory_id}, {"thumbnail_ready", true}});
    if (done % kThumbnailProgressEvery == 0 || done == total)
      progress.send("thumbnails", done, total);
  }
}

// Runs the thumbnail pass on `threads` threads, counting the thumbnails written; false when a
// thread failed.
bool run_thumbnail_pass(std::size_t threads, const CancellationToken& token,
                        const std::vector<ThumbnailWorkItem>& work, const TaskContext& ctx,
                        std::int64_t directory_id, const FolderProgress& progress,
                        std::atomic<std::uint64_t>& written, FailedThumbnails& failed,
                        std::string& failure) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> processed{0};
  std::mutex failure_mu;
  // Declared after the counters and the mutex, so it is destroyed, and its threads joined, before
  // the things they refer to.
  std::vector<std::jthread> pool;
  auto body = [&] {
    // An exception that left a thread's function would terminate the process, so it is caught here
    // and handed over as text.
    try {
      thumbnail_worker(token, next, processed, written, work, ctx, directory_id, progress, failed);
    } catch (const std::exception& e) {
      std::lock_guard lock(failure_mu);
      failure = e.what();
      next.store(work.size());  // the others stop after their current item
    }
  };
  try {
    for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(body);
  } catch (const std::exception& e) {
    // Starting a thread can throw while earlier ones already run on this function's locals. They
    // are sent past the end of the list and joined first, after which the failure text can be
    // written without the lock.
    next.store(work.size());
    pool.clear();
    failure = e.what();
    return false;
  }
  pool.clear();  // joins
  return failure.empty();
}

}  // namespace

std::size_t thumbnail_thread_count(const std::optional<std::string>& env_value,
                                   unsigned processors) {
  // hardware_concurrency() may report 0 for unknown, which becomes 4 here; a setting that
  // parse_count rejects leaves the processor count in force.
  std::uint64_t n = processors == 0 ? 4 : processors;
  if (env_value) {
    if (auto parsed = parse_count(*env_value)) n = *parsed;
  }
  // Sixteen processors without a setting give 8 threads, and the result is at least 1, so a pass
  // always has a thread to run on.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 8));
}

// Blocks until both passes are over; the token may be cancelled from another thread meanwhile. The
// thumbnail list is built from what is missing on disk, so a repeated run leaves out the pictures
// an earlier one finished.
AppResult<void> run_import_completion(const TaskContext& ctx, db::Library& library,
                                      std::int64_t directory_id, const CancellationToken& token) {
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  db::Connection& conn = store.conn();
  const FolderProgress progress(ctx, kTaskCompleteDirectoryImports, library, directory_id);

  auto thumbnails = VARNICA_TRY(thumbnail_work(store));
  if (!thumbnails.empty()) {
    log_info(kLogTarget, fmt::format("[TaskQueue] Directory #{}: {} images need thumbnails",
                                     directory_id, thumbnails.size()));
    progress.send("thumbnails", 0, thumbnails.size());
  }
  const char* env = std::getenv("VARNICA_TASK_QUEUE_WORKERS");
  // There are no more threads than pictures: three pictures on eight processors get three threads.
  const std::size_t threads =
      std::min(thumbnail_thread_count(env ? std::optional<std::string>(env) : std::nullopt,
                                      std::thread::hardware_concurrency()),
               std::max<std::size_t>(thumbnails.size(), 1));
  std::string failure;
  FailedThumbnails failed;
  std::atomic<std::uint64_t> written{0};
  const bool passed =
      thumbnails.empty() || run_thumbnail_pass(threads, token, thumbnails, ctx, directory_id,
                                               progress, written, failed, failure);
  // The pool has joined, so the list is read without its lock. One space test speaks for the whole
  // pass: if the disk is short, none of the failures is remembered and all these pictures stay
  // open to another try.
  const bool no_room = !failed.items.empty() && thumbnails_short_of_space(library);
  if (!no_room) {
    for (const ThumbnailWorkItem* item : failed.items) {
      importer::remember_thumbnail_failure(conn, item->file_hash, item->original_path);
    }
  }
  // The errors are returned only after the failures were recorded, so a thread that broke off does
  // not lose what the others found out about their pictures.
  if (!passed) return task_join_error(failure);
  if (no_room) return thumbnails_out_of_space(failed.items.size());
  if (token.is_cancelled()) {
    log_info(kLogTarget, "[TaskQueue] Complete imports cancelled during thumbnail pass");
    return {};
  }

  auto hashing = VARNICA_TRY(hashing_work(store));
  const OtherStores others = VARNICA_TRY(other_stores(store));
  const std::uint64_t total = hashing.size();
  // Sent even for an empty list, unlike the thumbnail phase, which stays silent when it has
  // nothing to do.
  progress.send("hashing", 0, total);
  std::uint64_t processed = 0, hashes = 0, probes = 0;
  for (const auto& item : hashing) {
    if (token.is_cancelled()) {
      log_info(kLogTarget, "[TaskQueue] Complete imports cancelled during hashing pass");
      return {};
    }
    // The file may have gone since the list was made; it still counts as processed so that the
    // count can reach the total.
    if (!file_exists(item.original_path)) {
      ++processed;
      continue;
    }
    const bool video = importer::is_video_file(item.original_path);
    if (!item.perceptual_hash) {
      // A hash stored for the same content elsewhere spares decoding the file. If neither way
      // yields one, the column stays NULL.
      auto hash = known_perceptual_hash(store, others, item.file_hash);
      if (!hash) hash = importer::compute_perceptual_hash(item.original_path);
      if (hash) {
        VARNICA_TRY(conn.execute("UPDATE images SET perceptual_hash = ?1 WHERE id = ?2", *hash,
                                 item.image_id));
        ++hashes;
      }
    }
    if (video && (!item.width || !item.duration)) {
      if (auto probe = transcode::probe_video(item.original_path)) {
        // Width and height are written together, so a missing width stands for both; a width or
        // duration already stored is not overwritten.
        if (!item.width) {
          VARNICA_TRY(conn.execute("UPDATE images SET width = ?1, height = ?2 WHERE id = ?3",
                                   static_cast<std::int64_t>(probe->width),
                                   static_cast<std::int64_t>(probe->height), item.image_id));
        }
        if (!item.duration) {
          VARNICA_TRY(conn.execute("UPDATE images SET duration = ?1 WHERE id = ?2", probe->duration,
                                   item.image_id));
        }
      }
      ++probes;
    }
    ++processed;
    if (processed % kHashingProgressEvery == 0 || processed == total)
      progress.send("hashing", processed, total);
  }

  log_info(kLogTarget,
           fmt::format("[TaskQueue] Complete imports for directory #{}: {} thumbnails, {} "
                       "perceptual hashes, {} video probes",
                       directory_id, written.load(), hashes, probes));
  // This comes last, so a run ended above by an error or a cancellation queues no age detection.
  const std::uint32_t queued = VARNICA_TRY(enqueue_age_detection_for_directory(
      *ctx.libraries.primary(), ctx.control->wake, library, directory_id));
  if (queued > 0) {
    log_info(
        kLogTarget,
        fmt::format("[TaskQueue] Queued {} age-detection tasks after thumbnails for directory #{}",
                    queued, directory_id));
  }
  return {};
}

}  // namespace varnica::services::task_queue
