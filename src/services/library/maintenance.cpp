#include "services/library/maintenance.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "services/file_tracker.hpp"
#include "services/importer/thumbnails.hpp"
#include "services/library/directory_walk.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

namespace varnica::services::library {
namespace tq = services::task_queue;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "varnica_lib::routes::library";
constexpr std::int32_t kImageTaskPriority = 5;
constexpr std::uint32_t kThumbnailSize = 400;
constexpr std::array<std::string_view, 5> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "webm"};

// Queues one `task_type` task per image that `sql` selects in each walked directory; gives
// the number of tasks newly stored. An enqueue failure skips that image.
AppResult<std::int64_t> queue_image_tasks(db::Library& library, tq::WakeSignal& wake,
                                          const std::vector<std::int64_t>& ids,
                                          std::string_view sql, std::string_view task_type) {
  std::int64_t queued = 0;
  VARNICA_TRY_VOID(walk_directory_dbs(
      library, ids, [&](std::int64_t directory_id, db::Connection& conn) -> AppResult<void> {
        std::vector<std::int64_t> images;
        {
          auto st = VARNICA_TRY(conn.prepare(sql));
          for (;;) {
            auto more = st.step();
            if (!more || !*more) break;
            if (!st.is_null(0)) images.push_back(st.get_int64(0));
          }
        }
        for (std::int64_t image_id : images) {
          auto task = tq::enqueue_task(library, wake, task_type,
                                       {{"image_id", image_id}, {"directory_id", directory_id}},
                                       kImageTaskPriority, image_id);
          if (task && *task) ++queued;
        }
        return {};
      }));
  return queued;
}

bool is_video_file(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = ascii_lower(ext);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end();
}

}  // namespace

AppResult<std::int64_t> queue_untagged_tagging(db::Library& library, tq::WakeSignal& wake,
                                               std::optional<std::int64_t> only) {
  return queue_image_tasks(
      library, wake, walked_directory_ids(library, only),
      "SELECT id FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)",
      tq::kTaskTag);
}

AppResult<std::int64_t> queue_age_detection(db::Library& library, tq::WakeSignal& wake) {
  return queue_image_tasks(library, wake, walked_directory_ids(library), "SELECT id FROM images",
                           tq::kTaskAgeDetect);
}

std::int64_t clean_missing_references(db::Library& library) {
  std::int64_t removed = 0;
  for (std::int64_t id : walked_directory_ids(library)) {
    auto n = services::clean_missing_files(library, id);
    if (n) {
      removed += *n;
    } else {
      log_error(kLogTarget,
                fmt::format("[Maintenance] Clean failed for dir {}: {}", id, n.error().text()));
    }
  }
  return removed;
}

AppResult<ThumbnailRegeneration> regenerate_missing_thumbnails(db::Library& library,
                                                               std::optional<std::int64_t> only) {
  const fs::path thumbnails = library.thumbnails_dir();
  std::error_code ec;
  fs::create_directories(thumbnails, ec);  // a failure shows as failed generations

  ThumbnailRegeneration out;
  VARNICA_TRY_VOID(walk_directory_dbs(
      library, walked_directory_ids(library, only),
      [&](std::int64_t, db::Connection& conn) -> AppResult<void> {
        std::vector<std::pair<std::string, std::string>> rows;
        auto st = conn.prepare(
            "SELECT i.file_hash, f.original_path FROM images i\n"
            "                             JOIN image_files f ON f.image_id = i.id\n"
            "                             WHERE f.file_exists = 1 AND i.file_hash IS NOT NULL");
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
          if (fs::exists(target, exists_ec)) continue;
          ++out.missing;
          const bool made = is_video_file(source) ? services::importer::generate_video_thumbnail(
                                                        source, target.string(), kThumbnailSize)
                                                  : services::importer::generate_image_thumbnail(
                                                        source, target.string(), kThumbnailSize);
          ++(made ? out.regenerated : out.failed);
        }
        return {};
      }));
  return out;
}

}  // namespace varnica::services::library
