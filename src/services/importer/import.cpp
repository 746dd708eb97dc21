#include "services/importer/import.hpp"

#include "core/utf8.hpp"
#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "services/events.hpp"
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

constexpr std::string_view kInsertFileRef =
    "INSERT INTO image_files (image_id, original_path, file_extension, file_exists, "
    "file_status) VALUES (?1, ?2, ?3, 1, 'available')";
constexpr std::string_view kInsertFileRefRace =
    "INSERT OR IGNORE INTO image_files (image_id, original_path, file_extension, file_exists, "
    "file_status) VALUES (?1, ?2, ?3, 1, 'available')";
constexpr std::string_view kInsertImage =
    "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, "
    "height, file_size, duration, import_source, created_at, file_created_at, "
    "file_modified_at, metadata_read)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13)";
constexpr std::string_view kImageIdByHash = "SELECT id FROM images WHERE file_hash = ?1";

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

// A known path whose content changed: its reference goes, and its image too when that was
// the image's only reference. The import then goes on as for a new path.
Result<void> forget_changed_path(db::Connection& conn, db::Library& library,
                                 std::int64_t directory_id, const std::string& path,
                                 std::int64_t image_id,
                                 const std::optional<std::string>& old_hash) {
  const auto refs = db::count_image_file_refs(conn, image_id);  // before anything is deleted
  VARNICA_TRY(conn.execute("DELETE FROM image_files WHERE original_path = ?1", path));
  // An unknown count keeps the image: deleting it would cascade to its other paths.
  if (!refs || *refs >= 2) return ok();
  VARNICA_TRY(conn.execute("DELETE FROM images WHERE id = ?1", image_id));
  if (old_hash) (void)delete_thumbnail_if_unused(library, *old_hash, directory_id);
  return ok();
}

void make_thumbnail(db::Connection& conn, db::Library& library, const std::string& path,
                    const std::string& file_hash, transcode::FfmpegTools& ffmpeg) {
  std::error_code ec;
  std::filesystem::create_directories(library.thumbnails_dir(), ec);
  const auto thumb = thumbnail_path(library.thumbnails_dir(), file_hash);
  if (!thumb || std::filesystem::exists(*thumb, ec)) return;
  if (thumbnail_failed_before(conn, file_hash, path)) return;
  const bool made =
      is_video_file(path)
          ? generate_video_thumbnail(path, thumb->string(), kImportThumbnailSize, ffmpeg)
          : generate_image_thumbnail(path, thumb->string(), kImportThumbnailSize);
  if (!made) remember_thumbnail_failure(conn, file_hash, path);
}

void raise_image_count(db::Library& library, std::int64_t directory_id) {
  auto conn = library.pool->get();
  if (!conn) return;
  (void)conn->get().execute(
      "UPDATE watch_directories SET image_count = image_count + 1 WHERE id = ?1", directory_id);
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

namespace {

constexpr std::string_view kAvailableStatus = "available";

// What the directory database holds of a recorded path, read in one query.
struct KnownPath {
  std::int64_t file_id = 0;
  std::int64_t image_id = 0;
  std::string file_status;
  std::optional<std::string> file_modified_at;
};

Result<std::optional<KnownPath>> read_known_path(db::Connection& conn, const std::string& path) {
  auto st = VARNICA_TRY(conn.prepare(
      "SELECT f.id, f.image_id, f.file_status, i.file_modified_at "
      "FROM image_files f JOIN images i ON i.id = f.image_id WHERE f.original_path = ?1"));
  st.bind(1, path);
  if (!VARNICA_TRY(st.step())) return std::optional<KnownPath>();
  return std::optional<KnownPath>(KnownPath{st.get_int64(0), st.get_int64(1), st.get_text(2),
                                            st.get_opt_text(3)});
}

}  // namespace

Result<RecordedPaths> read_recorded_paths(db::Connection& conn) {
  auto st = VARNICA_TRY(conn.prepare(
      "SELECT f.original_path, f.image_id, f.file_status, i.file_size, i.file_modified_at "
      "FROM image_files f JOIN images i ON i.id = f.image_id"));
  RecordedPaths recorded;
  while (VARNICA_TRY(st.step())) {
    recorded.insert_or_assign(
        st.get_text(0), RecordedPath{st.get_int64(1), st.get_int64(3), st.get_opt_text(4),
                                     st.get_text(2) == kAvailableStatus});
  }
  return recorded;
}

std::optional<ImportOutcome> unchanged_outcome(const RecordedPath& recorded, const FileStat& stat,
                                               std::int64_t directory_id) {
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

  auto pool = library.directory_dbs.get_directory_pool(directory_id);
  if (!pool) return AppError::internal(pool.error().message);
  auto pooled = (*pool)->get();
  if (!pooled) return AppError(pooled.error());
  db::Connection& conn = pooled->get();

  const std::string extension = lowercase_extension(path).value_or("");
  const auto retry = [&](std::string_view operation, auto&& write) {
    return retry_on_busy(operation, write, options.busy_retry_base);
  };

  // A path already recorded: unchanged when its modification time or its content is.
  const auto known = VARNICA_TRY(read_known_path(conn, path));
  if (known) {
    const std::int64_t image_id = known->image_id;
    // The file is here: a row left offline or missing while its drive was away is found again.
    if (known->file_status != kAvailableStatus) {
      (void)conn.execute(
          "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1",
          known->file_id);
    }
    const auto unchanged = [&] { return duplicate(directory_id, image_id, kPathAlreadyImported); };
    const auto now_stat = stat_file(path);
    const auto current = now_stat ? file_time_to_rfc3339(now_stat->modified) : std::nullopt;
    if (known->file_modified_at && current && *known->file_modified_at == *current) {
      return unchanged();
    }
    const auto new_hash = compute_file_hash(path);
    if (!new_hash) return AppError::from_hash_io(new_hash.error().message);
    const auto old = db::image_file_hash(conn, image_id);
    const std::optional<std::string> old_hash = old ? std::optional(*old) : std::nullopt;
    if (old_hash == *new_hash) {
      if (current) {
        (void)conn.execute("UPDATE images SET file_modified_at = ?1 WHERE id = ?2", *current,
                           image_id);
      }
      return unchanged();
    }
    auto forgotten = forget_changed_path(conn, library, directory_id, path, image_id, old_hash);
    if (!forgotten) return AppError(forgotten.error());
  }

  const auto hashed = compute_file_hash(path);
  if (!hashed) return AppError::from_hash_io(hashed.error().message);
  const std::string& file_hash = *hashed;

  // Content already in this directory: only a new path reference.
  const auto existing = conn.query_value<std::int64_t>(kImageIdByHash, file_hash);
  if (existing && *existing) {
    auto inserted = retry("insert duplicate file ref", [&] {
      return conn.execute(kInsertFileRef, **existing, path, extension);
    });
    if (!inserted) return AppError(inserted.error());
    return duplicate(directory_id, **existing, kDuplicateNewPath);
  }

  const auto stat = stat_file(path);
  if (!stat) return AppError::internal("Stat error: " + stat.error().message);
  const NewImage img = describe(path, *stat, file_hash, extension, fast_import, options, ffmpeg);

  auto inserted = retry("insert image record", [&] {
    return conn.execute(kInsertImage, img.filename, img.original_filename, img.file_hash,
                        img.perceptual_hash, img.width, img.height, img.file_size, img.duration,
                        img.import_source, img.created_at, img.file_created_at,
                        img.file_modified_at, img.metadata_read);
  });
  if (!inserted) {
    if (inserted.error().message.find(kHashConflict) == std::string::npos) {
      return AppError(inserted.error());
    }
    // Another import inserted the same content between the lookup and the insert.
    const auto winner = conn.query_value<std::int64_t>(kImageIdByHash, file_hash);
    if (!winner) return AppError::internal("Hash lookup after conflict: " + winner.error().message);
    if (!*winner)
      return AppError::internal("Hash lookup after conflict: " + db::no_rows_error().message);
    auto ref = retry("insert duplicate file ref (race)",
                     [&] { return conn.execute(kInsertFileRefRace, **winner, path, extension); });
    if (!ref) return AppError(ref.error());
    return duplicate(directory_id, **winner, kDuplicateRace, img.filename);
  }
  const std::int64_t image_id = conn.last_insert_rowid();

  auto ref = retry("insert file reference",
                   [&] { return conn.execute(kInsertFileRef, image_id, path, extension); });
  if (!ref) return AppError(ref.error());

  if (!fast_import) make_thumbnail(conn, library, path, file_hash, ffmpeg);

  emit_event(library_events, "image_added",
             {{"image_id", image_id},
              {"directory_id", directory_id},
              {"filename", img.filename},
              {"thumbnail", "/api/images/" + std::to_string(image_id) +
                                "/thumbnail?directory_id=" + std::to_string(directory_id)}});
  raise_image_count(library, directory_id);
  return ImportOutcome{image_id, directory_id, img.filename, std::nullopt, ImportStatus::Imported};
}

}  // namespace varnica::services::importer
