/*
 * Rewrites a picture file with adjusted pixels and brings its library row and thumbnail along. The
 * new file is first encoded, flushed and hashed under a temporary name. A write transaction then
 * records the new hash and stays open while a thumbnail and a checked backup are made, the files
 * are exchanged, the thumbnail is published and the result is verified. A failure before the
 * exchange leaves the target alone and the guards delete the temporary files; after it, a failed
 * publish or commit tries to put the backup back.
 */
#include "services/images/adjust.hpp"

#include "core/files.hpp"
#include "platform/file_ops.hpp"
#include "services/directory_watcher/expected_changes.hpp"
#include "services/folder_store/picture_rows.hpp"
#include "services/image_ops/compare_and_replace.hpp"
#include "services/image_ops/encode.hpp"
#include "services/image_ops/file_guard.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/image_decode.hpp"
#include "services/importer/image_header.hpp"
#include "services/importer/thumbnails.hpp"
#include "services/listing/list_item.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;
namespace ops = services::image_ops;

using ops::TempFileGuard;

constexpr std::uint32_t kAdjustedThumbnailSize = 400;

AppResult<void> at(const AdjustStepHook& hook, AdjustStep step) {
  // An empty hook counts as success. An error from a hook takes the same path as a real failure of
  // that step.
  return hook ? hook(step) : AppResult<void>{};
}

AppError db_error(const Error& e) {
  return AppError::internal("Database error: " + e.message);
}

std::string lower_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: "photo.JPG" gives "jpg", while ".png"
  // gives an empty string and is refused by the format lookup.
  if (dot == std::string::npos || dot == 0 || name == "..") return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Deletes the thumbnail published for `hash` unless some picture of the library uses it; ask
// with the transaction closed.
void withdraw_thumbnail(db::Library& library, const std::string& hash,
                        const std::optional<fs::path>& published) {
  // Nothing was published when the thumbnail already existed, so one this call did not create is
  // left in place.
  if (!published || folder_store::content_in_use(library, hash)) return;
  std::error_code ec;
  fs::remove(*published, ec);
}

// When a restore fails it answers instead of the cause; the backup it could not move back
// holds the only copy of the old content, so it stays and its path is named.
AppError restore_failed(TempFileGuard& backup, const AppError& restore) {
  std::error_code ec;
  // With the backup disarmed or gone there is no path to point to, and the restore's own error
  // goes out unchanged.
  if (!backup.armed() || !fs::exists(backup.path(), ec)) return restore;
  backup.disarm();
  return AppError::internal(
      fmt::format("{} (backup preserved at {})", restore.message(), backup.path().string()));
}

}  // namespace

AppResult<void> adjustment_checks_hold(const AdjustmentTarget& t, const std::string& expected) {
  // The hash found with the target is compared first, which needs no file access; the content on
  // disk is checked after it.
  if (t.file_hash != expected) return AppError::bad_request(std::string(ops::kImageChanged));
  return ops::ensure_file_hash_unchanged(t.path, expected);
}

AppResult<nlohmann::json> write_back_adjustments(const AdjustmentTarget& target,
                                                 std::int64_t directory_id, std::int64_t image_id,
                                                 const ops::ImageAdjustmentRequest& values,
                                                 const std::string& expected,
                                                 const AdjustStepHook& hook) {
  const fs::path& path = target.path;
  db::Library& library = *target.library;
  VARNICA_TRY_VOID(adjustment_checks_hold(target, expected));
  const std::string ext = lower_extension(path);
  const auto format = ops::output_format_for_extension(ext);
  if (!format) return AppError::bad_request(fmt::format("Cannot adjust .{} files", ext));
  struct stat attributes {};
  if (::lstat(path.c_str(), &attributes) != 0) return ops::app_error_from_io(std::strerror(errno));
  // Held until the function returns, so it spans both the exchange and a possible restore.
  const auto watch_guard = directory_watcher::expected_changes().expect({path.string()});

  auto picture = importer::decode_image(path.string(), std::nullopt);
  if (!picture) return AppError::internal("Failed to open image: " + picture.error().message);
  // Placed in the target's own folder, because names can only be exchanged within one file system.
  TempFileGuard prepared(path.parent_path() /
                         unique_temp_name(".varnica-adjust-", ".varnica-adjusting"));
  importer::Picture adjusted = ops::apply_adjustments(*picture, values);
  // Releases the decoded pixels, so the encoder runs with one full-size copy held here instead of
  // two.
  picture = importer::Picture{};
  // The file keeps what it says about itself; only its pixels change.
  if (auto saved = ops::save_picture(adjusted, prepared.path().string(), *format, path); !saved) {
    return AppError::internal("Failed to save adjusted image: " + saved.error());
  }
  // The mask keeps the permission, set-id and sticky bits and drops the file type. It is done
  // before the exchange, so the target never appears with the temporary file's default mode.
  if (::chmod(prepared.path().c_str(), attributes.st_mode & 07777) != 0) {
    return ops::app_error_from_io(std::strerror(errno));
  }
  // Flushed before it takes the target's name, so that a crash cannot leave that name on content
  // that never reached the disk.
  if (auto s = ops::sync_file_to_disk(prepared.path()); !s)
    return ops::app_error_from_io(s.error());
  // Taken from the finished file, since N names the thumbnail, goes into the row and is what the
  // target must hash to during verification and restores.
  auto new_hash = importer::compute_file_hash(prepared.path());
  if (!new_hash) return AppError::from_hash_io(new_hash.error().message);
  const std::string& N = *new_hash;
  const auto perceptual = importer::compute_perceptual_hash(prepared.path());
  // The row lists the picture as it is shown, upright by the orientation the file kept.
  const int orientation = importer::file_orientation(prepared.path());
  const importer::Dimensions shown =
      importer::shown_size({adjusted.width, adjusted.height}, orientation);
  // The exchange moves this same file under the target's name, so its size and modification time
  // stay valid for the row.
  auto stat = importer::stat_file(prepared.path());
  if (!stat) return ops::app_error_from_io(stat.error().message);
  const auto modified = importer::file_time_to_rfc3339(stat->modified);

  auto store =
      VARNICA_TRY(folder_store::FolderStore::open_as(library, directory_id, target.storage));
  // Opened only after the slow decoding and encoding, then kept open over the exchange so that the
  // row can still be rolled back if a file step fails.
  folder_store::WriteTransaction tx(store.conn());
  if (auto begun = tx.begin(); !begun) return db_error(begun.error());

  // Another folder's file may have joined the picture's row since the target was found.
  if (auto shared = folder_store::shared_beyond_folder(store, image_id); !shared) {
    return db_error(shared.error());
  } else if (*shared) {
    return AppError::bad_request(std::string(kAmbiguousAdjustment));
  }
  // A failed lookup goes on: a real duplicate then fails the UPDATE on the unique hash.
  if (auto dup = folder_store::duplicate_of(store, N, image_id); dup) {
    if (*dup == folder_store::DuplicateAt::Folder) {
      return AppError::bad_request("Adjusted image duplicates another image in this directory");
    }
    if (*dup == folder_store::DuplicateAt::OtherFolder) {
      return AppError::bad_request("Adjusted image duplicates another image in this library");
    }
  }
  // This name is for the row and the answer; the file on disk stays at `path`. For photo.JPG and a
  // hash starting 0123456789abcdef it is 0123456789abcdef.jpg.
  const std::string filename = N.substr(0, 16) + "." + ext;
  auto changed = folder_store::record_rewritten_picture(
      store, image_id, expected,
      {filename, N, perceptual, static_cast<std::int64_t>(shown.width),
       static_cast<std::int64_t>(shown.height), static_cast<std::int64_t>(stat->size),
       modified});
  if (!changed) return db_error(changed.error());
  // A count other than one refuses the edit. The target has not been touched yet, so there is no
  // file to restore.
  if (*changed != 1)
    return AppError::bad_request("Image changed while adjustments were being prepared");

  const fs::path thumbs = library.thumbnails_dir();
  std::error_code ec;
  fs::create_directories(thumbs, ec);
  if (ec) return ops::app_error_from_io(ec.message());
  const fs::path final_thumb = thumbs / (N.substr(0, 16) + ".webp");
  std::optional<TempFileGuard> temp_thumb;
  // The name comes from the content hash, so an existing file already shows this content and is
  // reused; temp_thumb then stays empty and nothing is published.
  if (!fs::exists(final_thumb, ec)) {
    temp_thumb.emplace(thumbs / unique_temp_name(".thumbnail-", ".tmp.webp"));
    // `adjusted` is moved away here and must not be read afterwards; its dimensions were taken
    // into `shown` earlier.
    if (!importer::save_webp_thumbnail(importer::upright(std::move(adjusted), orientation),
                                       temp_thumb->path().string(), kAdjustedThumbnailSize)) {
      return AppError::internal("Failed to generate adjusted image thumbnail");
    }
  }

  TempFileGuard backup(path.parent_path() /
                       unique_temp_name(".varnica-backup-", ".varnica-backup"));
  fs::copy_file(path, backup.path(), fs::copy_options::overwrite_existing, ec);
  if (ec) return ops::app_error_from_io(ec.message());
  if (::chmod(backup.path().c_str(), attributes.st_mode & 07777) != 0) {
    return ops::app_error_from_io(std::strerror(errno));
  }
  // After the exchange this may be the only copy of the old content, so it has to be on disk
  // before that.
  if (auto s = ops::sync_file_to_disk(backup.path()); !s) return ops::app_error_from_io(s.error());
  // Checks the copy itself, so a target rewritten since the first check, or while it was being
  // copied, stops the edit before the exchange.
  VARNICA_TRY_VOID(ops::ensure_file_hash_unchanged(backup.path(), expected));

  // Past this line the target holds the new content, so a later failure can no longer just return.
  VARNICA_TRY_VOID(ops::compare_and_replace_file(prepared, path, expected));

  std::optional<fs::path> published;
  if (temp_thumb) {
    auto moved = at(hook, AdjustStep::PublishThumbnail);
    if (moved) {
      if (auto r = platform::replace_file_durably(temp_thumb->path(), final_thumb); !r) {
        moved = AppError::internal(r.error());
      }
    }
    if (!moved) {
      // Expecting N means the backup goes back only over what this call wrote, not over newer
      // outside content. OnlyCopy keeps the backup from being deleted if that exchange is undone.
      if (auto restored = ops::compare_and_replace_file(backup, path, N, ops::Placed::OnlyCopy);
          !restored) {
        return restore_failed(backup, restored.error());
      }
      return AppError::internal("Failed to publish adjusted thumbnail: " + moved.error().message());
    }
    // The temporary name has been moved to the final one, so the guard has nothing left to delete.
    temp_thumb->disarm();
    published = final_thumb;
  }

  auto verified = at(hook, AdjustStep::Verify);
  if (verified) verified = ops::ensure_file_hash_unchanged(path, N);
  // Unlike a failed commit, this does not put the backup back: a target that no longer hashes to N
  // holds content from outside, which a restore would replace.
  if (!verified) {
    tx.roll_back();
    withdraw_thumbnail(library, N, published);
    return AppError::bad_request("Image changed before adjusted metadata could be committed");
  }

  auto committed = at(hook, AdjustStep::Commit);
  if (committed) {
    if (auto c = tx.commit(); !c) committed = AppError::internal(c.error().message);
  }
  if (!committed) {
    tx.roll_back();
    // The result is kept until the thumbnail has been withdrawn, so that cleanup runs whether or
    // not the restore worked.
    auto restored = ops::compare_and_replace_file(backup, path, N, ops::Placed::OnlyCopy);
    withdraw_thumbnail(library, N, published);
    if (!restored) return restore_failed(backup, restored.error());
    return AppError::internal("Failed to commit adjusted metadata: " + committed.error().message());
  }

  std::error_code removed;
  // If removal fails the guard stays armed and its destructor tries once more; the edit is
  // committed and succeeds either way.
  if (fs::remove(backup.path(), removed)) backup.disarm();

  nlohmann::json answer = {
      {"adjusted", true},
      {"brightness", values.brightness},
      {"contrast", values.contrast},
      {"gamma", values.gamma},
      {"file_hash", N},
      {"file_modified_at", modified ? nlohmann::json(*modified) : nlohmann::json(nullptr)},
      {"file_size", stat->size},
      {"filename", filename},
      {"height", shown.height},
      {"width", shown.width},
      {"thumbnail_url", listing::image_thumbnail_url(image_id, directory_id, library.uuid, N)},
      {"url", listing::image_file_url(image_id, directory_id, library.uuid, N)},
  };
  // The row has the new content now, so the old thumbnail goes unless another picture of the
  // library still has the old one (a database that cannot be asked keeps it).
  if (N != expected) folder_store::delete_thumbnail_if_unused(library, expected);
  return answer;
}

}  // namespace varnica::services::images
