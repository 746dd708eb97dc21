#include "services/importer/import.hpp"

#include "core/utf8.hpp"
#include "db/library.hpp"
#include "services/events.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/folder_store/maintenance_rows.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/thumbnail_failures.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/importer/thumbnails.hpp"
#include "services/metadata/png_text.hpp"
#include "services/transcode/ffmpeg_probe.hpp"

#include <nlohmann/json.hpp>

namespace varnica::services::importer {
namespace {

constexpr std::string_view kFileNotFound = "File not found";
constexpr std::string_view kNotAFile = "Not a file";
constexpr std::string_view kPathAlreadyImported = "Path already imported";
constexpr std::string_view kDuplicateNewPath = "Duplicate file (added new path reference)";
constexpr std::string_view kDuplicateRace = "Duplicate file (race condition resolved)";
constexpr std::string_view kHashConflict = "UNIQUE constraint failed: images.file_hash";

constexpr std::string_view kInsertImage =
    "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, "
    "height, file_size, duration, import_source, created_at, file_created_at, "
    "file_modified_at, metadata_read)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13)";

ImportOutcome failed(std::int64_t directory_id, std::string_view message) {
  return {std::nullopt, directory_id, std::nullopt, std::string(message), ImportStatus::Error};
}

ImportOutcome duplicate(std::int64_t directory_id, std::int64_t image_id, std::string_view message,
                        std::optional<std::string> filename = std::nullopt) {
  return {image_id, directory_id, std::move(filename), std::string(message),
          ImportStatus::Duplicate};
}

// The values of a new images row, gathered before the insert.
struct NewImage {
  std::string filename;
  std::string original_filename;
  std::string file_hash;
  std::optional<std::string> perceptual_hash;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::int64_t file_size = 0;
  std::optional<double> duration;
  std::string import_source;
  std::string created_at;
  std::optional<std::string> file_created_at;
  std::optional<std::string> file_modified_at;
  // Only a PNG owes a metadata task; the row stays unread until that task has run, so a
  // task lost to a kill is queued again.
  std::int64_t metadata_read = 1;
};

NewImage describe(const std::string& path, const FileStat& stat, std::string file_hash,
                  const std::string& extension, bool fast_import, const ImportOptions& options,
                  transcode::FfmpegTools& ffmpeg) {
  const std::filesystem::path p(path);
  NewImage img;
  img.file_size = static_cast<std::int64_t>(stat.size);
  const auto times = file_times_rfc3339(stat);
  img.file_created_at = times.created;
  img.file_modified_at = times.modified;
  img.filename = file_hash + "." + extension;
  img.metadata_read = metadata::is_png_path(path) ? 0 : 1;
  img.file_hash = std::move(file_hash);
  const std::string name = p.filename().string();
  img.original_filename = is_valid_utf8(name) ? name : "";
  img.import_source = utf8_lossy(p.parent_path().string());
  if (is_video_file(p)) {
    if (!fast_import) {
      if (const auto probe = ffmpeg.probe_video(path)) {
        img.width = probe->width;
        img.height = probe->height;
        img.duration = probe->duration;
      }
    }
  } else {
    if (const auto dims = media_dimensions(p)) {
      img.width = dims->width;
      img.height = dims->height;
    }
    if (!fast_import) img.perceptual_hash = compute_perceptual_hash(p);
  }
  img.created_at = rfc3339_utc(options.clock->now());
  return img;
}

void make_thumbnail(folder_store::FolderStore& store, const std::string& path,
                    const std::string& file_hash, transcode::FfmpegTools& ffmpeg) {
  const auto thumbnails = store.library().writable_thumbnails_dir();
  if (!thumbnails) return;
  std::error_code ec;
  const auto thumb = thumbnail_path(*thumbnails, file_hash);
  if (!thumb || std::filesystem::exists(*thumb, ec)) return;
  if (thumbnail_failed_before(store.conn(), file_hash, path)) return;
  const bool made =
      is_video_file(path)
          ? generate_video_thumbnail(path, thumb->string(), kImportThumbnailSize, ffmpeg)
          : generate_image_thumbnail(path, thumb->string(), kImportThumbnailSize);
  if (!made) remember_thumbnail_failure(store.conn(), file_hash, path);
}

void raise_image_count(folder_store::FolderStore& store) {
  auto main = store.main();
  if (!main) return;
  (void)(*main)->execute("UPDATE watch_directories SET image_count = image_count + 1 WHERE id = ?1",
                         store.directory_id());
}

// Who holds a file's content already.
enum class Holder {
  None,
  Folder,  // this folder: the file is one more path of its picture
  Store,   // in the main database another folder only: the picture becomes this folder's too
};
struct HeldContent {
  Holder holder = Holder::None;
  std::int64_t image_id = 0;
};

Result<HeldContent> held_content(folder_store::FolderStore& store, const std::string& file_hash) {
  const auto id = VARNICA_TRY(store.store_image_by_hash(file_hash));
  if (!id) return HeldContent{};
  if (!store.in_main() || VARNICA_TRY(store.file_refs(*id)) > 0)
    return HeldContent{Holder::Folder, *id};
  return HeldContent{Holder::Store, *id};
}

// Adds `path` as a file row of the picture that holds its content, if any. `or_ignore` passes
// over a path a concurrent import recorded meanwhile. Taking another folder's picture is
// decided inside one transaction, so that of two imports of that content at once only one
// gives the folder its picture.
Result<HeldContent> record_held_content(folder_store::FolderStore& store,
                                        const std::string& file_hash, const std::string& path,
                                        const std::string& extension, bool or_ignore) {
  const auto add_path = [&](const HeldContent& held) -> Result<HeldContent> {
    if (held.holder != Holder::None) {
      VARNICA_TRY(store.insert_file(held.image_id, path, extension, or_ignore));
    }
    return held;
  };
  const HeldContent seen = VARNICA_TRY(held_content(store, file_hash));
  if (seen.holder != Holder::Store) return add_path(seen);
  return folder_store::in_write_transaction(store.conn(), [&]() -> Result<HeldContent> {
    return add_path(VARNICA_TRY(held_content(store, file_hash)));
  });
}

// The new picture's row and its first file row, together: no other import sees the picture
// without the file row that makes it this folder's.
Result<std::int64_t> insert_new_picture(folder_store::FolderStore& store, const NewImage& img,
                                        const std::string& path, const std::string& extension) {
  db::Connection& conn = store.conn();
  return folder_store::in_write_transaction(conn, [&]() -> Result<std::int64_t> {
    VARNICA_TRY(conn.execute(kInsertImage, img.filename, img.original_filename, img.file_hash,
                             img.perceptual_hash, img.width, img.height, img.file_size,
                             img.duration, img.import_source, img.created_at, img.file_created_at,
                             img.file_modified_at, img.metadata_read));
    const std::int64_t image_id = conn.last_insert_rowid();
    VARNICA_TRY(store.insert_file(image_id, path, extension));
    return image_id;
  });
}

}  // namespace

std::string_view import_status_text(ImportStatus status) {
  switch (status) {
    case ImportStatus::Imported:
      return "imported";
    case ImportStatus::Duplicate:
      return "duplicate";
    case ImportStatus::Error:
      return "error";
  }
  return "error";
}

std::optional<ImportOutcome> unchanged_outcome(const folder_store::RecordedPath& recorded,
                                               const FileStat& stat, std::int64_t directory_id) {
  if (!recorded.available || !recorded.file_modified_at) return std::nullopt;
  if (static_cast<std::uint64_t>(recorded.file_size) != stat.size) return std::nullopt;
  if (file_time_to_rfc3339(stat.modified) != recorded.file_modified_at) return std::nullopt;
  return duplicate(directory_id, recorded.image_id, kPathAlreadyImported);
}

AppResult<ImportOutcome> import_file(BroadcastChannel& library_events, db::Library& library,
                                     const std::string& path, std::int64_t directory_id,
                                     bool fast_import, const ImportOptions& options) {
  auto& ffmpeg = options.ffmpeg ? *options.ffmpeg : transcode::FfmpegTools::shared();
  const auto first_stat = stat_file(path);
  if (!first_stat) return failed(directory_id, kFileNotFound);
  if (!first_stat->is_regular) return failed(directory_id, kNotAFile);

  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  db::Connection& conn = store.conn();

  const std::string extension = lowercase_extension(path).value_or("");
  const auto retry = [&](std::string_view operation, auto&& write) {
    return retry_on_busy(operation, write, options.busy_retry_base);
  };

  // A path already recorded: unchanged when its modification time or its content is.
  const auto known = VARNICA_TRY(folder_store::known_path(store, path));
  if (known) {
    const std::int64_t image_id = known->image_id;
    // The file is here: a row left offline or missing while its drive was away is found again.
    if (!known->available) (void)folder_store::mark_file_available(store, known->file_id);
    const auto unchanged = [&] { return duplicate(directory_id, image_id, kPathAlreadyImported); };
    const auto now_stat = stat_file(path);
    const auto current = now_stat ? file_time_to_rfc3339(now_stat->modified) : std::nullopt;
    if (known->file_modified_at && current && *known->file_modified_at == *current) {
      return unchanged();
    }
    const auto new_hash = compute_file_hash(path);
    if (!new_hash) return AppError::from_hash_io(new_hash.error().message);
    const auto old = store.file_hash(image_id);
    if (old && *old == *new_hash) {
      if (current) {
        (void)conn.execute("UPDATE images SET file_modified_at = ?1 WHERE id = ?2", *current,
                           image_id);
      }
      return unchanged();
    }
    // Changed content: this folder's row of the path goes (with its picture when no other file
    // row shows it), and the file is imported as a new path.
    VARNICA_TRY(folder_store::forget_path(store, path));
  }

  const auto hashed = compute_file_hash(path);
  if (!hashed) return AppError::from_hash_io(hashed.error().message);
  const std::string& file_hash = *hashed;

  // A picture that is new to the folder: its thumbnail, the event and the count.
  const auto gained = [&](std::int64_t image_id, const std::string& filename) {
    if (!fast_import) make_thumbnail(store, path, file_hash, ffmpeg);
    emit_event(library_events, "image_added",
               {{"image_id", image_id},
                {"directory_id", directory_id},
                {"filename", filename},
                {"thumbnail", "/api/images/" + std::to_string(image_id) +
                                  "/thumbnail?directory_id=" + std::to_string(directory_id)}});
    raise_image_count(store);
    return ImportOutcome{image_id, directory_id, filename, std::nullopt, ImportStatus::Imported};
  };
  const auto stored_filename = [&](std::int64_t image_id) -> Result<std::string> {
    return VARNICA_TRY(
               conn.query_value<std::string>("SELECT filename FROM images WHERE id = ?1", image_id))
        .value_or("");
  };

  // Content the store holds already: only a new path of its picture.
  const HeldContent held = VARNICA_TRY(retry("insert duplicate file ref", [&] {
    return record_held_content(store, file_hash, path, extension, false);
  }));
  if (held.holder == Holder::Folder)
    return duplicate(directory_id, held.image_id, kDuplicateNewPath);
  if (held.holder == Holder::Store)
    return gained(held.image_id, VARNICA_TRY(stored_filename(held.image_id)));

  const auto stat = stat_file(path);
  if (!stat) return AppError::internal("Stat error: " + stat.error().message);
  const NewImage img = describe(path, *stat, file_hash, extension, fast_import, options, ffmpeg);

  auto inserted =
      retry("insert image record", [&] { return insert_new_picture(store, img, path, extension); });
  if (!inserted) {
    if (inserted.error().message.find(kHashConflict) == std::string::npos) {
      return AppError(inserted.error());
    }
    // Another import inserted the same content between the lookup and the insert.
    const auto winner = retry("insert duplicate file ref (race)", [&] {
      return record_held_content(store, file_hash, path, extension, true);
    });
    if (!winner) return AppError(winner.error());
    if (winner->holder == Holder::Folder) {
      return duplicate(directory_id, winner->image_id, kDuplicateRace, img.filename);
    }
    if (winner->holder == Holder::Store) {
      return gained(winner->image_id, VARNICA_TRY(stored_filename(winner->image_id)));
    }
    return AppError::internal("Hash lookup after conflict: " + db::no_rows_error().message);
  }
  return gained(*inserted, img.filename);
}

}  // namespace varnica::services::importer
