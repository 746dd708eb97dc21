// The maintenance jobs of /api/library: queue tagging of untagged images and age detection
// of every image, forget missing files, remake missing thumbnails and queue a verification.
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/readers.hpp"
#include "routes/library/directory_walk.hpp"
#include "routes/library/routes.hpp"
#include "services/file_tracker.hpp"
#include "services/importer/thumbnails.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace varnica::routes::library {
namespace tq = services::task_queue;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "varnica_lib::routes::library";
constexpr std::int32_t kImageTaskPriority = 5;
constexpr std::int32_t kVerifyPriority = 1;
constexpr std::uint32_t kThumbnailSize = 400;
// Lower case and without the dot, the form that is_video_file brings an extension into before
// comparing.
constexpr std::array<std::string_view, 5> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "webm"};

// Queues one `task_type` task per image that `sql` selects in each walked directory; gives
// the number of tasks newly stored. An enqueue failure skips that image.
AppResult<std::int64_t> queue_image_tasks(app::AppState& state,
                                          const std::vector<std::int64_t>& ids,
                                          std::string_view sql, std::string_view task_type) {
  db::Library& library = *state.libraries.primary();
  std::int64_t queued = 0;
  VARNICA_TRY_VOID(walk_directory_dbs(
      library, ids, [&](std::int64_t directory_id, db::Connection& conn) -> AppResult<void> {
        // The ids are collected first, so the SELECT is finished before the first task is
        // enqueued.
        std::vector<std::int64_t> images;
        {
          auto st = VARNICA_TRY(conn.prepare(sql));
          for (;;) {
            auto more = st.step();
            // A failed step stops the scan of this directory, but the ids read so far are still
            // queued.
            if (!more || !*more) break;
            if (!st.is_null(0)) images.push_back(st.get_int64(0));
          }
        }
        for (std::int64_t image_id : images) {
          // The image id was read from this directory's database, so the task carries directory_id
          // beside it to tell where the image is found.
          auto task = tq::enqueue_task(library, state.task_queue_control->wake, task_type,
                                       {{"image_id", image_id}, {"directory_id", directory_id}},
                                       kImageTaskPriority, image_id);
          // The outer check is for an enqueue error, the inner one for a call that stored no new
          // task. With 10 images, 1 error and 3 without a new task, the count rises by 6.
          if (task && *task) ++queued;
        }
        return {};
      }));
  return queued;
}

// "Clip.MP4" gives ".MP4", then "MP4", then "mp4", which is in the list. A name without an
// extension stays empty and matches nothing.
bool is_video_file(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = ascii_lower(ext);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) !=
         kVideoExtensions.end();
}

}  // namespace

// An image with at least one row in image_tags counts as tagged. The NOT IN relies on
// image_tags.image_id holding no NULL, since a single one would make the query select nothing. A
// directory_id in the query is passed on to narrow the walk.
AppResult<http::Response> tag_untagged_images(const http::Request& request, app::AppState& state) {
  const auto only = VARNICA_TRY(http::QueryReader(request).optional_i64("directory_id"));
  const auto queued = VARNICA_TRY(queue_image_tasks(
      state, walked_directory_ids(*state.libraries.primary(), only),
      "SELECT id FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)",
      tq::kTaskTag));
  return http::json_response({{"queued", queued}});
}

// Asks for a task for each image with no test for earlier results, so what a repeated call adds
// depends on which tasks enqueue_task newly stores.
AppResult<http::Response> queue_age_detection(const http::Request&, app::AppState& state) {
  const auto queued =
      VARNICA_TRY(queue_image_tasks(state, walked_directory_ids(*state.libraries.primary()),
                                    "SELECT id FROM images", tq::kTaskAgeDetect));
  return http::json_response({{"queued", queued}});
}

AppResult<http::Response> clean_missing_references(const http::Request&, app::AppState& state) {
  db::Library& library = *state.libraries.primary();
  std::int64_t removed = 0;
  for (std::int64_t id : walked_directory_ids(library)) {
    // Directories are cleaned independently: one that fails is logged and adds nothing to the
    // total, and the rest still run, so the request succeeds with the sum of the others.
    auto n = services::clean_missing_files(library, id);
    if (n) {
      removed += *n;
    } else {
      log_error(kLogTarget,
                fmt::format("[Maintenance] Clean failed for dir {}: {}", id, n.error().text()));
    }
  }
  return http::json_response(
      {{"removed", removed},
       {"message", fmt::format("Removed {} missing file references", removed)}});
}

// Works within the request instead of queueing tasks, so the answer comes after the last thumbnail
// has been tried. Thumbnails that exist are left as they are.
AppResult<http::Response> regenerate_thumbnails(const http::Request& request,
                                                app::AppState& state) {
  const auto only = VARNICA_TRY(http::QueryReader(request).optional_i64("directory_id"));
  db::Library& library = *state.libraries.primary();
  const fs::path thumbnails = library.thumbnails_dir();
  std::error_code ec;
  fs::create_directories(thumbnails, ec);  // a failure shows as failed generations

  std::int64_t missing = 0, regenerated = 0, failed = 0;
  VARNICA_TRY_VOID(walk_directory_dbs(
      library, walked_directory_ids(library, only),
      [&](std::int64_t, db::Connection& conn) -> AppResult<void> {
        std::vector<std::pair<std::string, std::string>> rows;
        // The join gives one row per existing file, so an image with two files appears twice under
        // one hash. If the first file yields the thumbnail, the second row is skipped below; if it
        // fails, the second file is tried as another source. The counters count attempts: that
        // image then adds 2 to missing, 1 to failed and, on success, 1 to regenerated.
        auto st = conn.prepare(
            "SELECT i.file_hash, f.original_path FROM images i\n"
            "                             JOIN image_files f ON f.image_id = i.id\n"
            "                             WHERE f.file_exists = 1 AND i.file_hash IS NOT NULL");
        // Returning success lets the walk go on; a directory whose query cannot be prepared adds
        // nothing to the counters.
        if (!st) return {};
        for (;;) {
          auto more = st->step();
          if (!more || !*more) break;
          auto hash = st->get_opt_text(0);
          auto path = st->get_opt_text(1);
          if (hash && path) rows.emplace_back(std::move(*hash), std::move(*path));
        }
        for (const auto& [hash, source] : rows) {
          const fs::path target = services::thumbnail_file(thumbnails, hash);
          std::error_code exists_ec;
          // A lookup error reads as not existing, so the thumbnail is tried instead of the request
          // failing.
          if (fs::exists(target, exists_ec)) continue;
          ++missing;
          // The extension of the source path picks the generator; the file's content is not
          // examined here.
          const bool made =
              is_video_file(source)
                  ? services::importer::generate_video_thumbnail(source, target.string(),
                                                                 kThumbnailSize)
                  : services::importer::generate_image_thumbnail(source, target.string(),
                                                                 kThumbnailSize);
          // The conditional picks the counter itself, not a copy, so missing equals regenerated
          // plus failed at the end.
          ++(made ? regenerated : failed);
        }
        return {};
      }));
  return http::json_response(
      {{"missing", missing}, {"regenerated", regenerated}, {"failed", failed}});
}

// Stores one task with an empty payload and leaves the checking to the queue. An enqueue error is
// returned to the client here, unlike in queue_image_tasks, and task_id is null when the call
// succeeds without giving an id.
AppResult<http::Response> queue_file_verification(const http::Request&, app::AppState& state) {
  const auto task = VARNICA_TRY(tq::enqueue_task(*state.libraries.primary(),
                                                 state.task_queue_control->wake,
                                                 tq::kTaskVerifyFiles, nlohmann::json::object(),
                                                 kVerifyPriority));
  return http::json_response({{"task_id", task ? nlohmann::json(*task) : nlohmann::json(nullptr)},
                              {"message", "File verification queued"}});
}

}  // namespace varnica::routes::library
