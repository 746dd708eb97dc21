/*
 * Builds the SQL schema of a directory database and the ordered migrations that bring older ones
 * up to it. The schema text joins the shared images table to this database's own file and tag
 * tables, while the migrations are data for run_migrations, which numbers them by position. A
 * column added later appears in both, so a change to one usually needs its match in the other.
 */
#include "db/schema_directory.hpp"

#include "db/schema_main.hpp"

namespace varnica::db {

namespace {
std::string directory_schema() {
  std::string schema(IMAGES_TABLE);
  // IF NOT EXISTS leaves an older image_files table as it is, without the newer columns. The
  // indexes on file_extension and curation_discarded_at are therefore left to the migrations,
  // which add the column first; here they would fail on such a table. The text is appended as is,
  // so IMAGES_TABLE has to end its last statement with ";".
  schema += R"sql(
CREATE TABLE IF NOT EXISTS image_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL UNIQUE,
    file_extension TEXT,
    file_exists INTEGER NOT NULL DEFAULT 1,
    file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
    curation_original_path TEXT,
    curation_discarded_at TEXT,
    last_verified_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_image_files_image_id ON image_files(image_id);
CREATE INDEX IF NOT EXISTS idx_image_files_original_path ON image_files(original_path);

CREATE TABLE IF NOT EXISTS image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_image_tags_tag_id ON image_tags(tag_id);
)sql";
  return schema;
}
}  // namespace

const std::string DIRECTORY_SCHEMA = directory_schema();

// Append new entries at the end and never reorder or remove one: a database at version 4 runs the
// fifth entry onwards, and one that has recorded them all would skip an entry inserted in the
// middle. Within an entry the steps run in order, so file_extension exists before its index is
// made. The steps hold string views, so their text must outlive this list, as literals do. SQLite
// uses the sort-time index only for queries that write the same COALESCE expression.
const std::vector<Migration> DIRECTORY_MIGRATIONS = {
    {"Add index on image_files.file_status for directory DB",
     {std::string_view(
         "CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);")}},
    {"Add file_extension column and index to image_files",
     {AddColumn{"image_files", "file_extension", "TEXT"},
      std::string_view("CREATE INDEX IF NOT EXISTS idx_image_files_file_extension ON "
                       "image_files(file_extension);"),
      FILL_FILE_EXTENSIONS}},
    {"Add curation original path to image_files",
     {AddColumn{"image_files", "curation_original_path", "TEXT"}}},
    {"Add curation discarded timestamp to image_files",
     {AddColumn{"image_files", "curation_discarded_at", "TEXT"}}},
    {"Index curation discard state",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_image_files_curation_discarded_at ON "
                       "image_files(curation_discarded_at);")}},
    {"Index import_source for grouped folder queries",
     {std::string_view(
         "CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);")}},
    // A thumbnail that failed for one version of a file is not tried again until the file
    // changes: broken or oversized pictures would otherwise be decoded on every completion.
    {"Remember failed thumbnails by file version",
     {THUMBNAIL_FAILURES_TABLE}},
    {"Index the time the image lists sort by",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_images_sort_time ON "
                       "images(COALESCE(file_modified_at, created_at));")}},
    mark_metadata_read_migration(),
};

}  // namespace varnica::db
