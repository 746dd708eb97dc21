/*
 * Builds the SQL that gives a main database its layout in two ways: one script that creates
 * whatever is absent, and an ordered list of migrations that changes what an older database
 * already has. Both take the columns of rebuilt tables from the same lists. The joined strings and
 * the migration list are filled during static initialisation, from top to bottom, so each constant
 * must stand above those that use it. Some tables and indexes, such as paired_devices and
 * idx_images_sort_time, come from the migrations alone.
 */
#include "db/schema_main.hpp"

#include <string>

namespace varnica::db {

// A file_hash can occur once, so further files with the same hash have to share its row through
// image_files. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added
// here reaches older databases only if a migration adds it too. CREATE INDEX IF NOT EXISTS still
// fails when the table lacks the column, so an index on a later column, such as the one on unread
// metadata, goes into the migration that adds that column. metadata_read defaults to 1: an insert
// that still owes the metadata task must write 0 itself.
const std::string_view IMAGES_TABLE = R"sql(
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
    file_modified_at TEXT,
    metadata_read INTEGER NOT NULL DEFAULT 1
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
)sql";

namespace {

// Column lists of the tables that migrations rebuild, so each rebuilt table has exactly
// the layout a new database gets.
constexpr std::string_view kTaskQueueColumns = R"sql((
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL CHECK(task_type IN ('tag','scan_directory','verify_files','upload','age_detect','extract_metadata','complete_directory_imports','correct_orientation')),
    payload TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','processing','completed','failed','cancelled')),
    priority INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    next_attempt_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT
))sql";
// An item names its picture by library uuid, directory (NULL: the library's main database)
// and image id. Rows kept from before the addresses have a NULL library_id and
// address_checked = 0 until the collections service has tried, once, to place them.
constexpr std::string_view kCollectionItemsColumns = R"sql((
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    image_id INTEGER NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    library_id TEXT,
    directory_id INTEGER,
    address_checked INTEGER NOT NULL DEFAULT 1,
    UNIQUE(collection_id, library_id, directory_id, image_id)
))sql";
// A file is one row per folder that watches it: two watched folders, one inside the other,
// each hold their own row of the same path.
constexpr std::string_view kImageFilesColumns = R"sql((
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL,
    file_extension TEXT,
    file_exists INTEGER NOT NULL DEFAULT 1,
    file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
    curation_original_path TEXT,
    curation_discarded_at TEXT,
    last_verified_at TEXT,
    watch_directory_id INTEGER REFERENCES watch_directories(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(watch_directory_id, original_path)
))sql";
// The image_id has no foreign key, because the picture may be in another database, so deleting an
// image leaves its history row. SQLite treats NULLs in a UNIQUE constraint as different from each
// other, so the constraint acts only when all three columns are set: ('u1', 3, 7) is refused the
// second time, while ('u1', NULL, 7) can be stored twice. For the same reason the plain INSERT of
// migration 10, which writes a NULL library_id into every row, cannot fail on this constraint.
constexpr std::string_view kWatchHistoryColumns = R"sql((
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL,
    playback_position REAL NOT NULL DEFAULT 0.0,
    duration REAL NOT NULL DEFAULT 0.0,
    completed INTEGER NOT NULL DEFAULT 0,
    last_watched TEXT NOT NULL DEFAULT (datetime('now')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    directory_id INTEGER,
    library_id TEXT,
    UNIQUE(library_id, directory_id, image_id)
))sql";

// Adds the parts in order with nothing between them, so each part must bring its own spaces and
// punctuation: "CREATE TABLE watch_history " ends in a space, the column list carries both
// brackets, and ";" ends the statement. The compiler merges adjacent literals but not named
// constants, so the shared column lists are put in at run time. The result owns its text, and the
// parts need to live only for the call.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

}  // namespace

// The ON DELETE rules act only on a connection that has foreign keys switched on, which SQLite
// sets per connection. Then deleting a tag also removes its aliases and image_tags rows, deleting
// an image removes its files and tags, and deleting a watched directory keeps its image_files rows
// with a NULL watch_directory_id. No trigger here maintains the stored counts (post_count,
// item_count, image_count and the like), so whoever changes the rows must update them. A NULL
// storage passes its CHECK, since SQLite rejects a row only when the check is false.
const std::string MAIN_SCHEMA = join({
    R"sql(
CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    category TEXT NOT NULL DEFAULT 'general' CHECK(category IN ('general','character','copyright','artist','meta')),
    post_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_tags_name ON tags(name);
CREATE INDEX IF NOT EXISTS idx_tags_category ON tags(category);
CREATE INDEX IF NOT EXISTS idx_tag_post_count ON tags(post_count DESC);
CREATE INDEX IF NOT EXISTS idx_tag_name_post_count ON tags(name, post_count DESC);

CREATE TABLE IF NOT EXISTS tag_aliases (
    alias TEXT PRIMARY KEY,
    target_tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS watch_directories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    name TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    recursive INTEGER NOT NULL DEFAULT 1,
    auto_tag INTEGER NOT NULL DEFAULT 1,
    auto_age_detect INTEGER NOT NULL DEFAULT 0,
    last_scanned_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    comfyui_prompt_node_ids TEXT,
    comfyui_negative_node_ids TEXT,
    metadata_format TEXT NOT NULL DEFAULT 'auto',
    parent_path TEXT,
    public_access INTEGER NOT NULL DEFAULT 0,
    show_images INTEGER NOT NULL DEFAULT 1,
    show_videos INTEGER NOT NULL DEFAULT 1,
    family_safe INTEGER NOT NULL DEFAULT 1,
    lan_visible INTEGER NOT NULL DEFAULT 1,
    image_count INTEGER NOT NULL DEFAULT 0,
    tagged_count INTEGER NOT NULL DEFAULT 0,
    favorited_count INTEGER NOT NULL DEFAULT 0,
    mount_point TEXT,
    storage TEXT CHECK(storage IN ('own','main')),
    age_detected_count INTEGER
);

)sql",
    IMAGES_TABLE,
    "CREATE TABLE IF NOT EXISTS image_files ",
    kImageFilesColumns,
    ";",
    R"sql(
CREATE INDEX IF NOT EXISTS idx_image_files_image_id ON image_files(image_id);
CREATE INDEX IF NOT EXISTS idx_image_files_original_path ON image_files(original_path);
CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);

CREATE TABLE IF NOT EXISTS image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_image_tags_tag_id ON image_tags(tag_id);

)sql",
    "CREATE TABLE IF NOT EXISTS task_queue ",
    kTaskQueueColumns,
    ";",
    R"sql(
CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);
CREATE INDEX IF NOT EXISTS idx_task_queue_task_type ON task_queue(task_type);

CREATE TABLE IF NOT EXISTS collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    cover_image_id INTEGER REFERENCES images(id) ON DELETE SET NULL,
    item_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    cover_library_id TEXT,
    cover_directory_id INTEGER,
    cover_checked INTEGER NOT NULL DEFAULT 1
);

)sql",
    "CREATE TABLE IF NOT EXISTS collection_items ",
    kCollectionItemsColumns,
    ";",
    R"sql(
CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);

)sql",
    "CREATE TABLE IF NOT EXISTS watch_history ",
    kWatchHistoryColumns,
    ";",
    R"sql(
CREATE INDEX IF NOT EXISTS idx_watch_history_image_id ON watch_history(image_id);
CREATE INDEX IF NOT EXISTS idx_watch_history_completed ON watch_history(completed);

CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    access_level TEXT NOT NULL DEFAULT 'local_network' CHECK(access_level IN ('localhost','local_network','public')),
    can_write INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_login TEXT
);
CREATE INDEX IF NOT EXISTS idx_users_username ON users(username);

CREATE TABLE IF NOT EXISTS mounted_libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    auto_mount INTEGER NOT NULL DEFAULT 1,
    mount_order INTEGER NOT NULL DEFAULT 0,
    last_mounted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql",
});

// Each pattern has its % only in front, so it must match the very end of the path: '%.tif' does
// not match a .tiff file, and the order of the cases makes no difference. '/a/Photo.JPG' is
// lowered first and gives 'jpg', '/a/b.jpeg' gives 'jpeg' (the two spellings stay apart), and
// '/a/b.jpg.txt' matches nothing and stays NULL. Rows that already have an extension are not
// touched, so running it again changes only rows that are still NULL and have a listed suffix.
const std::string_view FILL_FILE_EXTENSIONS = R"sql(
UPDATE image_files SET file_extension = CASE
    WHEN LOWER(original_path) LIKE '%.png' THEN 'png'
    WHEN LOWER(original_path) LIKE '%.jpg' THEN 'jpg'
    WHEN LOWER(original_path) LIKE '%.jpeg' THEN 'jpeg'
    WHEN LOWER(original_path) LIKE '%.gif' THEN 'gif'
    WHEN LOWER(original_path) LIKE '%.webp' THEN 'webp'
    WHEN LOWER(original_path) LIKE '%.bmp' THEN 'bmp'
    WHEN LOWER(original_path) LIKE '%.tiff' THEN 'tiff'
    WHEN LOWER(original_path) LIKE '%.tif' THEN 'tif'
    WHEN LOWER(original_path) LIKE '%.webm' THEN 'webm'
    WHEN LOWER(original_path) LIKE '%.mp4' THEN 'mp4'
    WHEN LOWER(original_path) LIKE '%.mov' THEN 'mov'
    WHEN LOWER(original_path) LIKE '%.avi' THEN 'avi'
    WHEN LOWER(original_path) LIKE '%.mkv' THEN 'mkv'
    ELSE NULL
END
WHERE file_extension IS NULL;
)sql";

namespace {

// The rebuild migrations (10, 13, 14, 15 and 27) create their new table with the current layout.
const std::string kCreateTaskQueueNew =
    join({"CREATE TABLE task_queue_new ", kTaskQueueColumns, ";"});
// Uses the final table name, because migration 10 first renames the old table to
// watch_history_legacy. Without IF NOT EXISTS, a table still holding the name stops the migration
// instead of passing for the new one. The old indexes follow the renamed table and keep their
// names, so the migration drops that table before it creates them: earlier, IF NOT EXISTS would
// find the old ones and do nothing, and the drop would then remove them. The migration step is
// given a view of this string, so it must live as long as the list.
const std::string kCreateWatchHistory =
    join({"CREATE TABLE watch_history ", kWatchHistoryColumns, ";"});
// Used by migrations 13 and 20, and a database at version 12 goes through both. Migration 13
// copies the five old columns, so an item gets a NULL library_id and, by default, address_checked
// = 1; migration 20 copies it once more with address_checked = 0, which marks it as still to be
// placed. The rename that ends the first rebuild frees the _new name for the second. Neither copy
// can fail on the UNIQUE constraint, since a NULL library_id equals no other.
const std::string kCreateCollectionItemsNew =
    join({"CREATE TABLE collection_items_new ", kCollectionItemsColumns, ";"});
// Used by migration 28. With /a watched as folder 1 and /a/b as folder 2, the file /a/b/x.png may
// have the rows (1, path) and (2, path), while a second (1, path) is refused. When both folders
// are deleted, ON DELETE SET NULL leaves two rows with the same path and no folder; that raises no
// conflict, because SQLite treats the NULLs as different. So original_path alone does not identify
// a row, and a lookup by path can return several.
const std::string kCreateImageFilesNew =
    join({"CREATE TABLE image_files_new ", kImageFilesColumns, ";"});

// Migrations 14, 15 and 26 rebuild task_queue under the current checks. Rows that break them
// (an unknown task type or status) are left behind rather than blocking the library.
const std::vector<MigrationStep> kRebuildTaskQueue = {
    std::string_view(kCreateTaskQueueNew),
    CopyValidRows{"task_queue", R"sql(
INSERT OR IGNORE INTO task_queue_new (id, task_type, payload, status, priority, attempts, error_message, next_attempt_at, created_at, started_at, completed_at)
SELECT id, CASE WHEN task_type = 'extractmetadata' THEN 'extract_metadata' ELSE task_type END,
       payload, status, priority, attempts, error_message, next_attempt_at, created_at, started_at, completed_at
FROM task_queue;
)sql"},
    std::string_view(R"sql(
DROP TABLE task_queue;
ALTER TABLE task_queue_new RENAME TO task_queue;
CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);
CREATE INDEX IF NOT EXISTS idx_task_queue_task_type ON task_queue(task_type);
CREATE INDEX IF NOT EXISTS idx_task_queue_claim ON task_queue(status, priority DESC, COALESCE(next_attempt_at, created_at), created_at);
)sql"),
};

// The folders whose pictures were imported before the EXIF orientation and the display
// rotation were read: their stored sizes and thumbnails are checked once, by a
// "correct_orientation" task that the start-up queues for each row and that deletes the row
// when it has run. A new database watches no folder yet and owes nothing.
std::vector<MigrationStep> correct_orientation_steps() {
  // Works on a copy, so the shared steps stay as they are for migrations 14 and 15. The rebuild
  // comes first because a queue created under an earlier CHECK may not accept
  // 'correct_orientation', and the start-up could then not queue the task. In the same way, a
  // further task type needs both an entry in kTaskQueueColumns and a new migration that rebuilds
  // the table, since databases past version 26 do not run this one again.
  std::vector<MigrationStep> steps = kRebuildTaskQueue;
  // Lists the folders that exist when the migration runs: with watched folders 1, 4 and 9 the
  // table gets three rows, and with none it stays empty. A folder added later gets no row from
  // here. OR IGNORE lets a folder that is already listed pass. The table has no foreign key to
  // watch_directories, so deleting a folder does not by itself delete its row.
  steps.push_back(std::string_view(R"sql(
CREATE TABLE IF NOT EXISTS orientation_checks (directory_id INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO orientation_checks (directory_id) SELECT id FROM watch_directories;
)sql"));
  return steps;
}

}  // namespace

// Builds a new Migration from literals on each call, so it depends on no other constant being
// ready. The column comes first because the WHERE of the index names it. The index is partial: it
// holds only rows with metadata_read = 0, so it shrinks as images are read and is empty when none
// is owed. SQLite can use it only for a query whose own condition implies metadata_read = 0.
Migration mark_metadata_read_migration() {
  return {"Mark images whose metadata task has run",
          {AddColumn{"images", "metadata_read", "INTEGER NOT NULL DEFAULT 1"},
           std::string_view("CREATE INDEX IF NOT EXISTS idx_images_metadata_unread ON images(id) "
                            "WHERE metadata_read = 0;")}};
}

// New entries go at the end: one inserted at place 5 would push today's fifth to 6, and a database
// at version 5 would skip the new one and repeat the old. Later entries also rely on earlier ones:
// 11 adds next_attempt_at before 12 indexes it and 14 copies it, and 28 copies columns added by 5,
// 7 and 8. Each NOT NULL column added has a default, without which SQLite refuses it. In 20, a
// collection without a cover keeps cover_checked = 1, having nothing to place.
const std::vector<Migration> MAIN_MIGRATIONS = {
    {"Add index on collection_items.image_id",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON "
                       "collection_items(image_id);")}},
    {"Add family_safe and lan_visible to watch_directories",
     {AddColumn{"watch_directories", "family_safe", "INTEGER NOT NULL DEFAULT 1"},
      AddColumn{"watch_directories", "lan_visible", "INTEGER NOT NULL DEFAULT 1"}}},
    {"Add directory_id to watch_history for visibility filtering",
     {AddColumn{"watch_history", "directory_id", "INTEGER"}}},
    {"Fix NULL attempts in task_queue",
     {std::string_view("UPDATE task_queue SET attempts = 0 WHERE attempts IS NULL;")}},
    {"Add file_extension column and index to image_files (main DB)",
     {AddColumn{"image_files", "file_extension", "TEXT"},
      std::string_view("CREATE INDEX IF NOT EXISTS idx_image_files_file_extension ON "
                       "image_files(file_extension);"),
      FILL_FILE_EXTENSIONS}},
    {"Add cached counts to watch_directories for fast /directories responses",
     {AddColumn{"watch_directories", "image_count", "INTEGER NOT NULL DEFAULT 0"},
      AddColumn{"watch_directories", "tagged_count", "INTEGER NOT NULL DEFAULT 0"},
      AddColumn{"watch_directories", "favorited_count", "INTEGER NOT NULL DEFAULT 0"}}},
    {"Add curation original path to image_files (main DB)",
     {AddColumn{"image_files", "curation_original_path", "TEXT"}}},
    {"Add curation discarded timestamp to image_files (main DB)",
     {AddColumn{"image_files", "curation_discarded_at", "TEXT"}}},
    {"Index curation discard state (main DB)",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_image_files_curation_discarded_at ON "
                       "image_files(curation_discarded_at);")}},
    {"Use composite identity for watch history",
     {std::string_view("ALTER TABLE watch_history RENAME TO watch_history_legacy;"),
      std::string_view(kCreateWatchHistory), std::string_view(R"sql(
INSERT INTO watch_history (id, image_id, playback_position, duration, completed, last_watched, created_at, directory_id, library_id)
SELECT id, image_id, playback_position, duration, completed, last_watched, created_at, directory_id, NULL
FROM watch_history_legacy;
DROP TABLE watch_history_legacy;
CREATE INDEX IF NOT EXISTS idx_watch_history_image_id ON watch_history(image_id);
CREATE INDEX IF NOT EXISTS idx_watch_history_completed ON watch_history(completed);
CREATE INDEX IF NOT EXISTS idx_watch_history_locator ON watch_history(library_id, directory_id, image_id);
)sql")}},
    {"Add durable task retry eligibility", {AddColumn{"task_queue", "next_attempt_at", "TEXT"}}},
    {"Index eligible task claims",
     {std::string_view(
         "CREATE INDEX IF NOT EXISTS idx_task_queue_claim ON task_queue(status, priority DESC, "
         "COALESCE(next_attempt_at, created_at), created_at);")}},
    {"Remove foreign key constraint from collection_items.image_id",
     {std::string_view(R"sql(
PRAGMA foreign_keys = OFF;
)sql"),
      std::string_view(kCreateCollectionItemsNew), std::string_view(R"sql(
INSERT INTO collection_items_new (id, collection_id, image_id, sort_order, added_at)
SELECT id, collection_id, image_id, sort_order, added_at FROM collection_items;
DROP TABLE collection_items;
ALTER TABLE collection_items_new RENAME TO collection_items;
CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);
PRAGMA foreign_keys = ON;
)sql")}},
    {"Repair legacy task queue metadata constraint", kRebuildTaskQueue},
    {"Allow deferred directory completion tasks in task queue", kRebuildTaskQueue},
    {"Add revocable device pairing credentials", {std::string_view(R"sql(
CREATE TABLE IF NOT EXISTS paired_devices (
    device_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    public_key_spki TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT,
    revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS device_pairing_grants (
    grant_id TEXT PRIMARY KEY,
    grant_secret_hash TEXT NOT NULL,
    desktop_session_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    public_key_spki TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL,
    challenge TEXT NOT NULL,
    authorized_by TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    consumed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_device_pairing_grants_expiry ON device_pairing_grants(expires_at, consumed_at);
CREATE TABLE IF NOT EXISTS device_pairing_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    device_id TEXT,
    public_key_fingerprint TEXT,
    detail TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_device_pairing_audit_created ON device_pairing_audit(created_at DESC);
)sql")}},
    {"Bind device pairing grants to their authorizer",
     {AddColumn{"device_pairing_grants", "authorized_by_user_id", "INTEGER"}}},
    {"Bind device pairing grants to authorizing devices",
     {AddColumn{"device_pairing_grants", "authorized_by_device_id", "TEXT"},
      std::string_view("CREATE INDEX IF NOT EXISTS idx_device_pairing_grants_authorizer_device ON "
                       "device_pairing_grants(authorized_by_device_id, consumed_at);")}},
    mark_metadata_read_migration(),
    // The rows kept from before are placed later, by the collections service, which can read
    // the directory databases; until then address_checked and cover_checked stay 0.
    {"Address collection items and covers by library and directory",
     {std::string_view(kCreateCollectionItemsNew), std::string_view(R"sql(
INSERT INTO collection_items_new (id, collection_id, image_id, sort_order, added_at, address_checked)
SELECT id, collection_id, image_id, sort_order, added_at, 0 FROM collection_items;
DROP TABLE collection_items;
ALTER TABLE collection_items_new RENAME TO collection_items;
CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);
)sql"),
      AddColumn{"collections", "cover_library_id", "TEXT"},
      AddColumn{"collections", "cover_directory_id", "INTEGER"},
      AddColumn{"collections", "cover_checked", "INTEGER NOT NULL DEFAULT 1"},
      std::string_view(
          "UPDATE collections SET cover_checked = 0 WHERE cover_image_id IS NOT NULL AND "
          "cover_library_id IS NULL;")}},
    {"Record the mount point of each watched directory's file system",
     {AddColumn{"watch_directories", "mount_point", "TEXT"}}},
    // NULL until the library is opened once more: the opening records each folder's storage
    // from what is on disk (db/folder_storage).
    {"Record where each watched directory keeps its pictures",
     {AddColumn{"watch_directories", "storage", "TEXT CHECK(storage IN ('own','main'))"}}},
    {"Remember failed thumbnails by file version (main DB)", {THUMBNAIL_FAILURES_TABLE}},
    // Every statement on one folder's pictures in the main database selects by it.
    {"Index image_files by watched directory (main DB)",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_image_files_watch_directory_id ON "
                       "image_files(watch_directory_id);")}},
    // NULL until the folder's pictures are counted: the start-up count fills it in.
    {"Add cached age-detected count to watch_directories",
     {AddColumn{"watch_directories", "age_detected_count", "INTEGER"}}},
    {"Check the size and thumbnail of every picture against its orientation once",
     correct_orientation_steps()},
    // A listing page walks the time it sorts by and stops after its rows, as in a folder's
    // own database, instead of sorting every picture.
    {"Index the time the image lists sort by (main DB)",
     {std::string_view("CREATE INDEX IF NOT EXISTS idx_images_sort_time ON "
                       "images(COALESCE(file_modified_at, created_at));")}},
    {"Let one file be a file row of each watched folder holding it (main DB)",
     {RebuildTable{"image_files", kCreateImageFilesNew,
                   "id, image_id, original_path, file_extension, file_exists, file_status, "
                   "curation_original_path, curation_discarded_at, last_verified_at, "
                   "watch_directory_id, created_at"}}},
};

}  // namespace varnica::db
