// A picture's record as a move carries it from one folder's store into another's: the
// picture's row, its file rows and its tags (by name, so the record may cross libraries), and
// then the addresses kept elsewhere that named it (collection items and covers, watch
// history, waiting tasks). Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/folder_store/picture_rows.hpp"
#include "services/folder_store/tag_rows.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::images {

// One picture as its store holds it.
struct PictureRecord {
  struct Tag {
    std::string name, category;
    folder_store::ColumnValue confidence;
    bool manual = false;
  };
  struct File {
    std::int64_t row_id = 0;
    std::string path;
    std::vector<folder_store::ColumnValue> state;  // kFileStateColumns order
  };
  std::string file_hash;
  bool favorite = false;
  std::vector<folder_store::ColumnValue> columns;  // migration::copied_image_columns() order
  std::vector<Tag> tags;
  std::vector<File> files;  // the store's file rows of the picture, by id
};

// The picture's row, its file rows in `store` and its tags named from `main`, the main
// database of the store's library. NotFound "Image not found" when the store does not hold it.
AppResult<PictureRecord> read_record(folder_store::PictureStore& store, db::Connection& main,
                                     std::int64_t image_id);

// Writes the record into `target` as a picture of its folder, with each file row at
// `paths[row_id]` (its own path when absent), in one transaction. The store's picture of the
// same content, when it has one, takes the file rows, the tags it lacks and the favourite;
// else a new picture carries every column. Gives the picture's id in the target and the tag
// ids it links there.
struct WrittenRecord {
  std::int64_t image_id = 0;
  std::vector<std::int64_t> tag_ids;
};
AppResult<WrittenRecord> write_record(folder_store::FolderStore& target,
                                      const PictureRecord& record,
                                      const std::map<std::int64_t, std::string>& paths);

// A picture as the rows outside its store name it: library uuid, folder (none: the main
// database's picture named by id alone), id.
struct Address {
  std::string library_uuid;
  std::optional<std::int64_t> directory_id;
  std::int64_t image_id = 0;
};

// Points what the primary library keeps about `from` at `to`: collection items and covers,
// watch history and the waiting tasks, whose file path follows `paths` (old to new). Where
// `to` is named already (a collection holding both), the entry of `from` goes.
// `primary_uuid` is the uuid a task without a library names.
Result<void> rebind_address(db::Connection& primary_main, const std::string& primary_uuid,
                            const Address& from, const Address& to,
                            const std::map<std::string, std::string>& paths);

}  // namespace varnica::services::images
