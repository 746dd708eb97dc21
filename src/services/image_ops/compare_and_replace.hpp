// Replacing an image file by a prepared one without ever leaving the image's name empty and
// without overwriting content someone else wrote meanwhile: the names are exchanged, the
// content taken out is checked against the expected hash, and on a mismatch the exchange is
// undone. A file that may hold the only copy of some content is never deleted; its name is
// then in the error. Blocking; safe from any thread.
#pragma once
#include "core/app_error.hpp"
#include "services/image_ops/file_guard.hpp"

#include <filesystem>
#include <string_view>

namespace varnica::services::image_ops {

// Whether the prepared file is a disposable new version or the only copy of some content (a
// backup being put back): the only copy is never deleted when the exchange is undone.
enum class Placed { Disposable, OnlyCopy };

// Puts the guarded prepared file under `target` when the target's current content hashes to
// `expected`; on success the target holds the prepared content, `prepared` is disarmed and no
// displaced file is left. On failure the target holds its previous (or a newer outside)
// content, or the error names where that content was preserved.
AppResult<void> compare_and_replace_file(TempFileGuard& prepared, const std::filesystem::path& target,
                                         std::string_view expected,
                                         Placed placed = Placed::Disposable);

}  // namespace varnica::services::image_ops
