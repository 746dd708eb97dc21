// What the background tasks read and write of one folder's pictures in either store: the
// file a task reads, the pictures the guardians and the metadata re-queue still have to
// queue, a picture's analysed columns, and the tag counts over a library's folders. Blocking
// functions on a FolderStore (or the main database's connection); run them in one
// blocking-pool job.
#pragma once
#include "services/folder_store/folder_store.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnica::services::folder_store {

// The path of the first present file row (by id) of the folder's picture; nothing when there
// is none, the folder is not watched, or on any failure. The path is not tested on disk.
std::optional<std::string> first_existing_file_path(db::Library& library, std::int64_t directory_id,
                                                    std::int64_t image_id);

// A picture of the folder and the path of one of the folder's file rows of it.
struct PictureFile {
  std::int64_t image_id = 0;
  std::string path;
};

// The picture's file rows in this folder a task may read, by id: present, not discarded,
// not on an offline drive. In the main database never another folder's row of the picture.
Result<std::vector<std::string>> available_file_paths(FolderStore& store, std::int64_t image_id);

// Up to `limit` rows of the folder's pictures that carry no tag at all, each with a file row
// of this folder that is present, not on an offline drive and no video by its extension (the
// videos are left out before the limit). A picture with several such rows can come more than
// once.
Result<std::vector<PictureFile>> untagged_pictures(FolderStore& store, std::int64_t limit);

// The folder's pictures never analysed for ages (age_detection_data NULL), one row each, with
// one of this folder's present file rows that is not on an offline drive.
Result<std::vector<PictureFile>> unanalysed_pictures(FolderStore& store);

// The folder's pictures with an id up to `up_to_id` whose generation metadata was never read,
// each with the least path of this folder's present, available file rows.
Result<std::vector<PictureFile>> unread_metadata_pictures(FolderStore& store,
                                                          std::int64_t up_to_id);

// A value written into a column of a picture.
using ColumnValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
// One column assignment; the name is one of our own column names, never from input.
using ColumnAssignment = std::pair<std::string_view, ColumnValue>;

// Sets the columns of the folder's picture in one statement (so a kill leaves all or none).
// Gives whether a row changed: false for a picture the folder does not hold.
Result<bool> set_image_columns(FolderStore& store, std::int64_t image_id,
                               const std::vector<ColumnAssignment>& columns);
// The same on the main database's row of that id, for a picture named without a folder.
Result<bool> set_main_image_columns(db::Connection& main, std::int64_t image_id,
                                    const std::vector<ColumnAssignment>& columns);

// Tag id to the number of pictures carrying it.
using TagCounts = std::map<std::int64_t, std::int64_t>;

// Which links a tag count takes: the links of these tags (every tag when empty) on pictures
// rated one of these (any rating when empty).
struct TagCountFilter {
  std::vector<std::int64_t> tag_ids;
  std::vector<std::string_view> ratings;
};

// A folder a tag count passed over: its own database could not be opened or read.
using SkippedFolder = std::function<void(std::int64_t folder_id)>;

// Adds, per tag, the pictures of `folders` (of `library`, whose main database `main` is)
// that carry it, each link once: a folder keeping its own database counts its links there;
// the main database's pictures that folders kept there hold count once however many of them
// hold a picture. Main-database copies of pictures of a folder that still keeps its own
// database (a migration not yet cleaned up) are not counted. A folder whose own database
// cannot be opened or read adds nothing and goes to `skipped`; a failing main-database count
// is the error, after the folders' own counts were added.
AppResult<void> count_tag_links(db::Library& library, db::Connection& main,
                                const std::vector<FolderEntry>& folders,
                                const TagCountFilter& filter, TagCounts& counts,
                                const SkippedFolder& skipped = {});

}  // namespace varnica::services::folder_store
