// The guard of every route that hands a client's file path to a program or reads it: the
// path must name an existing file or folder inside a watched directory of an open library
// that the client may see.
// Blocking (file system and one pooled connection at a time); callable from any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/viewer.hpp"

#include <filesystem>
#include <string_view>

namespace varnica::playback {

// The canonical form of `path_text` when it lies, component by component, inside the
// canonical path of a row of `watch_directories` of any open library (primary first; watched
// folders that cannot be resolved are skipped) that `viewer` may see (its zone and the
// family lock, as in the listings). NotFound "File not found" for the recorded file of such a
// directory that is gone (it is marked missing). BadRequest "Invalid file path" when the text
// cannot be made canonical otherwise (or holds a NUL byte), Forbidden "Path is not within a
// watched directory" when no such directory holds it, Internal with the database's text when a
// library's table cannot be read. A viewer not on the local host gets that Forbidden for a
// text that cannot be made canonical too, so it cannot tell a missing path from one outside.
AppResult<std::filesystem::path> validate_watched_path(const db::LibraryRegistry& libraries,
                                                       const services::Viewer& viewer,
                                                       std::string_view path_text);

// The check of validate_watched_path made before anything looks at the file, so that no
// client learns whether a path outside the watched directories exists: `path_text` and the
// watched folders are resolved as far as they exist, the rest taken as written. Forbidden
// "Path is not within a watched directory" when no directory `viewer` may see holds it
// (a text the file system cannot take included); Internal as there.
AppResult<void> require_within_watched(const db::LibraryRegistry& libraries,
                                       const services::Viewer& viewer, std::string_view path_text);

}  // namespace varnica::playback
