// How importing and following files reads and writes a folder's file rows in either store: a
// recorded path and its picture, every recorded path at once, a file row re-marked or moved
// with its file, the rows of a renamed sub-folder, and the pictures a completion pass finishes.
// Blocking functions on the store's connection; the store's rules on threads apply.
#pragma once
#include "services/folder_store/folder_store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnica::services::folder_store {

// The folder's file row of one path, with what its picture records of the file.
struct KnownPath {
  std::int64_t file_id = 0;
  std::int64_t image_id = 0;
  bool available = false;  // file_status is "available"
  std::optional<std::string> file_modified_at;
};
// The folder's file row of exactly this path (compared as text), if any.
Result<std::optional<KnownPath>> known_path(FolderStore& store, const std::string& path);

// FolderStore::remove_file, and then the thumbnail of the picture that went with the file row
// when no picture of the library uses it any more.
Result<std::optional<RemovedFile>> forget_path(FolderStore& store, const std::string& path);

// What the folder records of one path, as a scan compares it with the file.
struct RecordedPath {
  std::int64_t image_id = 0;
  std::int64_t file_size = 0;
  std::optional<std::string> file_modified_at;
  bool available = false;  // file_status is "available"
};
using RecordedPaths = std::unordered_map<std::string, RecordedPath>;
// Every path the folder records, keyed by its bytes, in one query.
Result<RecordedPaths> recorded_paths(FolderStore& store);


// Moves the folder's file row `file_id` of picture `image_id` to `to`, with its extension, and
// gives the picture the new extension in its stored name and `original_filename`, unless
// another folder shows the picture under a name of its own. One transaction.
Result<void> move_file_row(FolderStore& store, std::int64_t file_id, std::int64_t image_id,
                           const std::string& to, const std::string& extension,
                           const std::string& original_filename);

// Moves the folder's file rows below folder `from` to lie below `to` (a row whose new path is
// recorded already keeps its old one), and the import_source of the pictures only this folder
// shows with them. One transaction.
Result<void> move_folder_rows(FolderStore& store, const std::string& from, const std::string& to);

// A picture of the folder with one of its present file paths (file_exists 1, not on an
// absent drive).
struct PresentPicture {
  std::int64_t image_id = 0;
  std::string file_hash;
  std::string original_path;
  std::optional<std::string> perceptual_hash;
  std::optional<std::int64_t> width;
  std::optional<double> duration;
  std::optional<std::int64_t> height;  // only when width and height are both integers
};
enum class PictureSet { All, Unfinished };  // Unfinished: no perceptual hash or no width
// Calls `visit` once per picture of the set, in query order; a row whose columns do not have
// their types is left out. `visit` may run statements on the store's connection but must not
// change its pictures.
Result<void> each_present_picture(FolderStore& store, PictureSet which,
                                  const std::function<void(PresentPicture&&)>& visit);

}  // namespace varnica::services::folder_store
