/*
 * Resolves an image to the one file an adjustment may touch, and renders, names and deletes
 * previews of it. The lookup yields a target holding path and stored hash; rendering puts that
 * hash and a clock key into the file name, then works from a checked copy and publishes the result
 * by replacing the final name. Only the key is returned, so finding the preview again means
 * rebuilding its name from the same parts and joining it to the library's preview folder.
 */
#include "services/images/adjustments.hpp"

#include "core/files.hpp"
#include "platform/file_ops.hpp"
#include "services/image_ops/encode.hpp"
#include "services/image_ops/file_guard.hpp"
#include "services/images/lookup.hpp"
#include "services/importer/image_decode.hpp"
#include "services/importer/image_header.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <optional>

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;
namespace ops = services::image_ops;

constexpr std::string_view kPreviewFolder = "preview_cache";

AppError file_missing_on_disk() {
  return AppError::not_found("Image file not found on disk");
}

// The text after the last "." of the name, when that "." is not its first character.
std::optional<std::string> name_extension(const fs::path& path) {
  // "a.tar.gz" gives "gz", ".hidden" gives nothing and "name." gives an empty string. The name
  // ".." needs its own test because its last dot is not at position 0.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

AppResult<void> render_preview_file(const fs::path& source, const std::string& expected,
                                    const fs::path& folder, const std::string& file_name,
                                    const ops::ImageAdjustmentRequest& values) {
  // Checked before anything is created, so a changed source leaves no folder or copy behind.
  VARNICA_TRY_VOID(ops::ensure_file_hash_unchanged(source, expected));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ops::app_error_from_io(ec.message());
  // The copy keeps the source's extension: "photo.PNG" is copied to a name ending in ".PNG", and a
  // file without one to a name ending in ".image".
  const std::string ext = name_extension(source).value_or("image");
  const ops::TempFileGuard copy(folder / unique_temp_name(".preview-source-", "." + ext));
  fs::copy_file(source, copy.path(), fs::copy_options::overwrite_existing, ec);
  if (ec) return ops::app_error_from_io(ec.message());
  // The source may change between the first check and the end of the copy. Everything below reads
  // only the copy, so the pixels and orientation belong to the hash in the preview's name.
  VARNICA_TRY_VOID(ops::ensure_file_hash_unchanged(copy.path(), expected));

  auto picture = importer::decode_image(copy.path().string(), std::nullopt);
  if (!picture) return AppError::internal("Failed to open image: " + picture.error().message);
  const fs::path final_path = folder / file_name;
  // Written in the same folder as the final file, so publishing is a replacement within one
  // directory and a half-written picture never bears the final name.
  ops::TempFileGuard encoded(folder / unique_temp_name(".preview-", ".varnica-previewing"));
  // Adjusted as stored, as the write-back does, then shown upright as a viewer shows the file.
  const auto adjusted =
      importer::upright(ops::apply_adjustments(*picture, values),
                        importer::file_orientation(copy.path()));
  // The format is passed explicitly, as the temporary name does not end in ".webp".
  if (auto saved = ops::save_picture(adjusted, encoded.path().string(), ops::OutputFormat::Webp);
      !saved) {
    return AppError::internal("Failed to save preview: " + saved.error());
  }
  // Synced before the replacement, so that the final name does not come to stand for content that
  // has not reached the disk.
  if (auto synced = ops::sync_file_to_disk(encoded.path()); !synced) {
    return ops::app_error_from_io(synced.error());
  }
  if (auto moved = platform::replace_file_durably(encoded.path(), final_path); !moved) {
    return AppError::internal("Failed to publish preview: " + moved.error());
  }
  // Disarmed only after the move has succeeded; every earlier return leaves the guard in charge of
  // the temporary file.
  encoded.disarm();
  return {};
}

}  // namespace

AppResult<AdjustmentTarget> find_adjustment_target(std::shared_ptr<db::Library> library,
                                                   const Viewer& viewer, std::int64_t directory_id,
                                                   std::int64_t image_id) {
  // Built once and also handed to open_folder, so a directory hidden from the viewer is reported
  // with the same error as one that cannot be opened for being absent.
  const AppError no_directory = AppError::not_found(
      fmt::format("Directory {} not found in library '{}'", directory_id, library->uuid));
  const auto visible = VARNICA_TRY(visible_directories(*library, viewer));
  if (!is_visible(visible, directory_id)) return no_directory;
  auto store = VARNICA_TRY(folder_store::open_folder(*library, directory_id, no_directory));
  auto hash = store.file_hash(image_id);
  // A missing row means the image is not in this folder; any other database error is reported as
  // internal below.
  if (!hash && db::is_no_rows(hash.error())) {
    return AppError::not_found(fmt::format("Image {} not found in library '{}' directory {}",
                                           image_id, library->uuid, directory_id));
  }
  if (!hash) return AppError::internal("Database error: " + hash.error().message);
  auto paths = store.file_paths(image_id, FilePaths::Existing);
  if (!paths) return AppError::internal("Database error: " + paths.error().message);
  if (paths->empty()) return AppError::not_found(std::string(kImageFileNotFound));
  // A picture row that other folders' files share would change under them too.
  if (paths->size() > 1 || VARNICA_TRY(folder_store::shared_beyond_folder(store, image_id))) {
    return AppError::bad_request(std::string(kAmbiguousAdjustment));
  }
  struct stat st {};
  // Exactly one path is left here, since empty and longer lists have already returned.
  const fs::path path = paths->front();
  // lstat examines the link itself; stat would follow it and the symbolic link test below could
  // never hold. A link is a bad request, while a directory or other special file counts as
  // missing.
  if (::lstat(path.c_str(), &st) != 0) return file_missing_on_disk();
  if (S_ISLNK(st.st_mode)) {
    return AppError::bad_request("Image adjustments do not follow symbolic links");
  }
  if (!S_ISREG(st.st_mode)) return file_missing_on_disk();
  // The library pointer moves into the target, which keeps the library alive for later steps. The
  // primary stays null, so a caller that needs it must set it.
  return AdjustmentTarget{path, std::move(*hash), std::move(library), store.storage()};
}

// New content, other settings or another key each lead to a different name, so a preview of older
// content is not mistaken for a current one.
std::string adjustment_preview_name(const std::string& library_uuid, std::int64_t directory_id,
                                    std::int64_t image_id, const std::string& source_file_hash,
                                    const std::string& adjustment_hash,
                                    const std::string& preview_key) {
  return fmt::format("{}_{}_{}_{}_{}_{}.webp", library_uuid, directory_id, image_id,
                     source_file_hash, adjustment_hash, preview_key);
}

// One second after the epoch is 1000000000 ns, giving 24 zeros followed by "3b9aca00". The fixed
// width makes keys sort as text in time order.
std::string preview_key_for(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // A negative count would wrap to a huge unsigned value, so times before 1970 become 0.
  const std::uint64_t n = nanos.count() < 0 ? 0 : static_cast<std::uint64_t>(nanos.count());
  return fmt::format("{:032x}", n);
}

fs::path adjustment_preview_path(const db::Library& library, const std::string& file_name) {
  // Must name the same folder that render_adjustment_preview writes to, or finished previews would
  // not be found.
  return library.root / kPreviewFolder / file_name;
}

AppResult<std::string> render_adjustment_preview(const AdjustmentTarget& target,
                                                 std::int64_t directory_id, std::int64_t image_id,
                                                 const ops::ImageAdjustmentRequest& values,
                                                 const std::string& adjustment_hash,
                                                 std::chrono::system_clock::time_point now) {
  // Computed once, so the key in the file name and the one returned are the same.
  const std::string key = preview_key_for(now);
  const std::string name = adjustment_preview_name(target.library->uuid, directory_id, image_id,
                                                   target.file_hash, adjustment_hash, key);
  VARNICA_TRY_VOID(render_preview_file(target.path, target.file_hash,
                                       target.library->root / kPreviewFolder, name, values));
  return key;
}

AppResult<int> delete_adjustment_preview_file(const fs::path& path) {
  // Unlinks without looking first, so a file that vanishes in the meantime still counts as 0
  // rather than as an error.
  if (::unlink(path.c_str()) == 0) return 1;
  // ENOTDIR means that a parent in the path is not a directory, so there can be no such file
  // either.
  if (errno == ENOENT || errno == ENOTDIR) return 0;
  return ops::app_error_from_io(std::strerror(errno));
}

}  // namespace varnica::services::images
