#include "db/schema_directory.hpp"

#include "db/schema_main.hpp"

namespace varnica::db {

const std::string_view DIRECTORY_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT NOT NULL,
    original_filename TEXT,
    file_hash TEXT NOT NULL UNIQUE,
    perceptual_hash TEXT,
    width INTEGER,
    height INTEGER,
    file_size INTEGER,
    duration REAL,
    rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')),
    prompt TEXT,
    negative_prompt TEXT,
    model_name TEXT,
    sampler TEXT,
    seed TEXT,
    steps INTEGER,
    cfg_scale REAL,
    source_url TEXT,
    num_faces INTEGER,
    min_detected_age INTEGER,
    max_detected_age INTEGER,
    detected_ages TEXT,
    age_detection_data TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    import_source TEXT,
    view_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    file_created_at TEXT,
    file_modified_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_images_file_hash ON images(file_hash);
CREATE INDEX IF NOT EXISTS idx_images_perceptual_hash ON images(perceptual_hash);
CREATE INDEX IF NOT EXISTS idx_images_rating ON images(rating);
CREATE INDEX IF NOT EXISTS idx_images_is_favorite ON images(is_favorite);
CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);
CREATE INDEX IF NOT EXISTS idx_images_min_detected_age ON images(min_detected_age);
CREATE INDEX IF NOT EXISTS idx_images_max_detected_age ON images(max_detected_age);
CREATE INDEX IF NOT EXISTS idx_images_file_created_at ON images(file_created_at);
CREATE INDEX IF NOT EXISTS idx_images_file_modified_at ON images(file_modified_at);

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

const std::vector<Migration> DIRECTORY_MIGRATIONS = {
    {"Add index on image_files.file_status for directory DB",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);")}},
    {"Add file_extension column and index to image_files",
     {AddColumn{"image_files", "file_extension", "TEXT"},
      std::string_view("CREATE INDEX IF NOT EXISTS idx_image_files_file_extension ON image_files(file_extension);"),
      FILL_FILE_EXTENSIONS}},
    {"Add curation original path to image_files",
     {AddColumn{"image_files", "curation_original_path", "TEXT"}}},
    {"Add curation discarded timestamp to image_files",
     {AddColumn{"image_files", "curation_discarded_at", "TEXT"}}},
    {"Index curation discard state",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_image_files_curation_discarded_at ON "
                       "image_files(curation_discarded_at);")}},
    {"Index import_source for grouped folder queries",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);")}},
};

}  // namespace varnica::db
