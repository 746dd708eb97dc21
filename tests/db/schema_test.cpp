/*
 * Builds SQLite databases from the main schema and from the per-directory schema, takes them
 * through their migrations and compares the results. Both kinds go through migrate, which runs the
 * schema text first and the migrations after it. For each kind, a database started empty serves as
 * the reference, and one written in an old layout has to reach the same layout with its rows
 * carried over. The old layouts are SQL strings that share one images table, and their rows are
 * what later checks count, so fixtures and expected numbers have to change together. The remaining
 * checks try inserts and deletes against the finished constraints.
 */
#include "db/schema_directory.hpp"
#include "db/schema_main.hpp"

#include "db/schema_layout.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::db {
namespace {
using test::query_int;
using Strings = std::vector<std::string>;

// Brings a connection up to date in a fixed order: foreign keys on, schema text, migrations. A
// failed ASSERT leaves only this function, which has to return void for that, so the calling test
// still goes on afterwards and may report follow-up failures.
void migrate(Connection& conn, std::string_view schema, const std::vector<Migration>& list) {
  ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = ON;"));
  // The database may already hold these tables, in their current shape or an old one, so the
  // schema text has to get past what exists. Nor can it index a column that an old table gains
  // only by migration, such as file_extension of image_files, because the migrations have not run
  // yet.
  auto s = conn.exec(schema);
  // The streamed part is evaluated only when the assertion fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(s) << s.error().message;
  auto m = run_migrations(conn, list);
  ASSERT_TRUE(m) << m.error().message;
}

// The versions 1 to n in rising order, so one_to(3) is {1, 2, 3}; n below 1 gives an empty list.
// Comparing with it catches a gap, a repeated version and one too many alike.
std::vector<std::int64_t> one_to(int n) {
  std::vector<std::int64_t> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// The images table has not changed since the first layout.
const std::string kImages = R"sql(
CREATE TABLE images (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, original_filename TEXT,
  file_hash TEXT NOT NULL UNIQUE, perceptual_hash TEXT, width INTEGER, height INTEGER, file_size INTEGER,
  duration REAL, rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')), prompt TEXT,
  negative_prompt TEXT, model_name TEXT, sampler TEXT, seed TEXT, steps INTEGER, cfg_scale REAL, source_url TEXT,
  num_faces INTEGER, min_detected_age INTEGER, max_detected_age INTEGER, detected_ages TEXT,
  age_detection_data TEXT, is_favorite INTEGER NOT NULL DEFAULT 0, import_source TEXT,
  view_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT,
  file_created_at TEXT, file_modified_at TEXT);
)sql";

// A main database as written by early versions of the program: family_safe but no
// lan_visible, no cached counts, no file_extension or curation columns, the old
// watch_history keyed by image alone, collection_items with a foreign key to images and a
// task_queue whose check still spells 'extractmetadata'.
const std::string kOldMain = R"sql(
CREATE TABLE tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  category TEXT NOT NULL DEFAULT 'general' CHECK(category IN ('general','character','copyright','artist','meta')),
  post_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE watch_directories (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, name TEXT,
  enabled INTEGER NOT NULL DEFAULT 1, recursive INTEGER NOT NULL DEFAULT 1, auto_tag INTEGER NOT NULL DEFAULT 1,
  auto_age_detect INTEGER NOT NULL DEFAULT 0, last_scanned_at TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  comfyui_prompt_node_ids TEXT, comfyui_negative_node_ids TEXT, metadata_format TEXT NOT NULL DEFAULT 'auto',
  parent_path TEXT, public_access INTEGER NOT NULL DEFAULT 0, show_images INTEGER NOT NULL DEFAULT 1,
  show_videos INTEGER NOT NULL DEFAULT 1, family_safe INTEGER NOT NULL DEFAULT 1);
INSERT INTO watch_directories (id, path, family_safe) VALUES (4, '/media/a', 0);
)sql" + kImages + R"sql(
INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.PNG', 'h1'), (2, 'b.mkv', 'h2');
CREATE TABLE image_files (id INTEGER PRIMARY KEY AUTOINCREMENT,
  image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE, original_path TEXT NOT NULL UNIQUE,
  file_exists INTEGER NOT NULL DEFAULT 1,
  file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
  last_verified_at TEXT, watch_directory_id INTEGER REFERENCES watch_directories(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO image_files (image_id, original_path) VALUES (1, '/media/a/A.PNG'), (2, '/media/a/b.mkv'), (2, '/media/a/c.xyz');
-- Left by a writer that did not enforce foreign keys: its picture is gone.
INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES (7, '/media/a/lost.xyz', 4);
CREATE TABLE task_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, task_type TEXT NOT NULL,
  payload TEXT, status TEXT NOT NULL DEFAULT 'pending', priority INTEGER NOT NULL DEFAULT 0, attempts INTEGER,
  error_message TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')), started_at TEXT, completed_at TEXT);
INSERT INTO task_queue (id, task_type, status, attempts) VALUES
  (5, 'extractmetadata', 'pending', NULL), (6, 'tag', 'completed', 2), (7, 'retired_kind', 'pending', 0);
CREATE TABLE collections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, description TEXT,
  cover_image_id INTEGER REFERENCES images(id) ON DELETE SET NULL, item_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT);
INSERT INTO collections (id, name, cover_image_id) VALUES (1, 'c', 2);
CREATE TABLE collection_items (id INTEGER PRIMARY KEY AUTOINCREMENT,
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE, sort_order INTEGER NOT NULL DEFAULT 0,
  added_at TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE(collection_id, image_id));
INSERT INTO collection_items (id, collection_id, image_id) VALUES (9, 1, 2);
CREATE TABLE watch_history (id INTEGER PRIMARY KEY AUTOINCREMENT, image_id INTEGER NOT NULL UNIQUE,
  playback_position REAL NOT NULL DEFAULT 0.0, duration REAL NOT NULL DEFAULT 0.0,
  completed INTEGER NOT NULL DEFAULT 0, last_watched TEXT NOT NULL DEFAULT (datetime('now')),
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO watch_history (id, image_id, playback_position) VALUES (3, 2, 12.5);
)sql";

TEST(MainSchema, NewDatabaseRecordsEveryVersionWithTheFullLayout) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "library.db");
  migrate(conn, MAIN_SCHEMA, MAIN_MIGRATIONS);
  // A new database has to record each version and not just the last one. A further migration means
  // raising this number here and in the test of the old database.
  EXPECT_EQ(test::schema_versions(conn), one_to(28));
  // The comparison is exact, order included: names stand in byte order, where '_' sorts before
  // 's', so collection_items precedes collections. A table added to the schema has to be entered
  // at its sorted place.
  EXPECT_EQ(test::table_names(conn),
            (Strings{"collection_items", "collections", "device_pairing_audit",
                     "device_pairing_grants", "image_files", "image_tags", "images",
                     "mounted_libraries", "orientation_checks", "paired_devices", "schema_version",
                     "tag_aliases", "tags", "task_queue", "thumbnail_failures", "users",
                     "watch_directories", "watch_history"}));
  // A new library watches no folder, so no picture of it owes an orientation check.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM orientation_checks"), 0);
  // Also exact and sorted. The list has no sqlite_autoindex_ names, which SQLite gives to the
  // indexes behind UNIQUE constraints, so uniqueness declared inside a table is not what this
  // check covers.
  EXPECT_EQ(test::index_names(conn), (Strings{"idx_collection_items_collection_id",
                                              "idx_collection_items_image_id",
                                              "idx_device_pairing_audit_created",
                                              "idx_device_pairing_grants_authorizer_device",
                                              "idx_device_pairing_grants_expiry",
                                              "idx_image_files_curation_discarded_at",
                                              "idx_image_files_file_extension",
                                              "idx_image_files_file_status",
                                              "idx_image_files_image_id",
                                              "idx_image_files_original_path",
                                              "idx_image_files_watch_directory_id",
                                              "idx_image_tags_tag_id",
                                              "idx_images_file_created_at",
                                              "idx_images_file_hash",
                                              "idx_images_file_modified_at",
                                              "idx_images_import_source",
                                              "idx_images_is_favorite",
                                              "idx_images_max_detected_age",
                                              "idx_images_metadata_unread",
                                              "idx_images_min_detected_age",
                                              "idx_images_perceptual_hash",
                                              "idx_images_rating",
                                              "idx_images_sort_time",
                                              "idx_tag_name_post_count",
                                              "idx_tag_post_count",
                                              "idx_tags_category",
                                              "idx_tags_name",
                                              "idx_task_queue_claim",
                                              "idx_task_queue_status",
                                              "idx_task_queue_task_type",
                                              "idx_users_username",
                                              "idx_watch_history_completed",
                                              "idx_watch_history_image_id",
                                              "idx_watch_history_locator"}));
  // Position matters here, not just presence: SQLite's ADD COLUMN can only append, so a table
  // extended that way has its new column last, and a newly created table agrees with it only if it
  // declares the column last as well.
  EXPECT_EQ(test::column_names(conn, "device_pairing_grants").back(), "authorized_by_device_id");

  // Opening again runs the schema and finds nothing left to migrate.
  test::LogCapture logs;
  // The capture starts after the first run, so only lines of this second run on the same
  // connection can be counted.
  migrate(conn, MAIN_SCHEMA, MAIN_MIGRATIONS);
  EXPECT_EQ(logs.count("[Migration]"), 0u);
}

// Takes kOldMain through the same steps as a new database, then looks at the layout, at the
// carried rows and at the constraints. The checks build on each other: later ones insert rows, so
// the counts of carried rows have to come before those inserts.
TEST(MainSchema, OldDatabaseMigratesToTheNewLayoutKeepingItsRows) {
  test::TempDir dir;
  auto fresh = test::make_database(dir / "fresh.db");
  migrate(fresh, MAIN_SCHEMA, MAIN_MIGRATIONS);

  // kOldMain has no schema_version table, so its migrations start from the first one. Its rows are
  // written before migrate turns foreign keys on, among them the file row whose image 7 does not
  // exist.
  auto old = test::make_database(dir / "old.db", kOldMain);
  test::LogCapture logs;
  migrate(old, MAIN_SCHEMA, MAIN_MIGRATIONS);
  EXPECT_EQ(test::schema_versions(old), one_to(28));
  auto layout = test::schema_layout(fresh);
  // A column added to a table in MAIN_SCHEMA alone, with no migration to bring it to databases
  // that already have that table, makes the two layouts differ here.
  EXPECT_EQ(test::schema_layout(old), layout);
  // The layout covers columns, foreign keys and indexes, expressions included.
  EXPECT_NE(std::find(layout.begin(), layout.end(),
                      "foreign key image_files.watch_directory_id|watch_directories|id|SET NULL"),
            layout.end());
  // Two empty layouts would be equal too. These look-ups show that the compared text really holds
  // a foreign key with its delete action and an index with an expression among its columns, which
  // is written as <expr> because an expression has no column name.
  EXPECT_NE(std::find(layout.begin(), layout.end(),
                      "index task_queue idx_task_queue_claim |0|c "
                      "(status|0)(priority|1)(<expr>|0)(created_at|0)"),
            layout.end());
  // With no version recorded beforehand, the old database has to go through the migrations itself,
  // so none may report that it was skipped.
  EXPECT_EQ(logs.count("skipped (already applied)"), 0u);

  // Migration 2 adds the missing half even though family_safe was already there.
  EXPECT_EQ(
      query_int(old, "SELECT family_safe * 10 + lan_visible FROM watch_directories WHERE id = 4"),
      1);
  // Extensions are filled from the path suffix, case-blind; unknown suffixes stay NULL.
  EXPECT_EQ(query_int(old, "SELECT COUNT(*) FROM image_files WHERE file_extension = 'png'"), 1);
  EXPECT_EQ(query_int(old, "SELECT COUNT(*) FROM image_files WHERE file_extension = 'mkv'"), 1);
  // The two are c.xyz and lost.xyz. Together with one png and one mkv that makes the four file
  // rows of kOldMain, so the row whose picture is gone has been kept as well.
  EXPECT_EQ(query_int(old, "SELECT COUNT(*) FROM image_files WHERE file_extension IS NULL"), 2);
  // The file rows keep their ids and values through the rebuild that lets one path be a row of
  // each folder watching it; the path stays unique within a folder.
  EXPECT_EQ(old.query_value<std::string>(
                   "SELECT group_concat(id || ' ' || image_id || ' ' || original_path || ' ' || "
                   "COALESCE(file_extension, '-') || ' ' || COALESCE(watch_directory_id, '-'), "
                   "'; ') FROM image_files")
                .value(),
            "1 1 /media/a/A.PNG png -; 2 2 /media/a/b.mkv mkv -; 3 2 /media/a/c.xyz - -; "
            "4 7 /media/a/lost.xyz - 4");
  // Folder 5 is inserted first because the file rows refer to it and foreign keys are on. Row 2
  // already holds this path without a folder, so after this the path stands in three rows: no
  // folder, folder 4 and folder 5.
  EXPECT_TRUE(
      old.exec("INSERT INTO watch_directories (id, path) VALUES (5, '/media/a/inner');"
               "INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES "
               "(2, '/media/a/b.mkv', 4), (2, '/media/a/b.mkv', 5)"));
  // Image 1 and folder 5 both exist, so no foreign key is at fault. The path is already taken in
  // folder 5 by the insert above, and naming another image does not make the row a different one.
  EXPECT_FALSE(
      old.exec("INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES "
               "(1, '/media/a/b.mkv', 5)"));
  // The task rename keeps the id; a row no current check admits is dropped and reported.
  EXPECT_EQ(
      query_int(old,
                "SELECT COUNT(*) FROM task_queue WHERE id = 5 AND task_type = 'extract_metadata' "
                "AND attempts = 0"),
      1);
  // Tasks 5 and 6 remain and task 7, the 'retired_kind', is gone. Task 5 also had NULL attempts,
  // which the query above expects as 0. This count has to precede the inserts below.
  EXPECT_EQ(query_int(old, "SELECT COUNT(*) FROM task_queue"), 2);
  EXPECT_TRUE(logs.contains("[WARN] [Migration] v14: dropped 1 row(s) of task_queue"));
  // The old table accepted this spelling, as its own row 5 shows. The two inserts that follow
  // leave out the same columns and pass, so it is the task type that gets refused here.
  EXPECT_FALSE(old.exec("INSERT INTO task_queue (task_type) VALUES ('extractmetadata')"));
  EXPECT_TRUE(old.exec("INSERT INTO task_queue (task_type) VALUES ('complete_directory_imports')"));
  EXPECT_TRUE(old.exec("INSERT INTO task_queue (task_type) VALUES ('correct_orientation')"));
  // Every folder watched before the orientation was read owes one check of its pictures.
  EXPECT_EQ(query_int(old, "SELECT group_concat(directory_id) FROM orientation_checks"), 4);
  // Watch history keeps its ids with no library; collection items keep theirs without the key.
  EXPECT_EQ(query_int(old,
                      "SELECT COUNT(*) FROM watch_history WHERE id = 3 AND image_id = 2 "
                      "AND playback_position = 12.5 AND library_id IS NULL"),
            1);
  // No image has the id 999, so an enforced foreign key on image_id, such as the old table
  // declared, would refuse this row.
  EXPECT_TRUE(old.exec("INSERT INTO collection_items (collection_id, image_id) VALUES (1, 999)"));
  // Kept items wait to be placed by address; two folders' pictures of one id may both be in.
  EXPECT_EQ(query_int(old,
                      "SELECT COUNT(*) FROM collection_items WHERE id = 9 AND image_id = 2 AND "
                      "library_id IS NULL AND address_checked = 0"),
            1);
  // The cover of a collection is carried over in the same way as its items: the image id stays,
  // the library is unknown and the address counts as not yet checked.
  EXPECT_EQ(query_int(old,
                      "SELECT COUNT(*) FROM collections WHERE cover_image_id = 2 AND "
                      "cover_library_id IS NULL AND cover_checked = 0"),
            1);
  // The old UNIQUE(collection_id, image_id) would refuse both rows, since item 9 already pairs
  // collection 1 with image 2. Now library and folder take part in telling items apart. Folders 1
  // and 2 are not in watch_directories, which holds 4 and 5, so directory_id is not tied to that
  // table.
  EXPECT_TRUE(old.exec(
      "INSERT INTO collection_items (collection_id, image_id, library_id, directory_id) VALUES "
      "(1, 2, 'u', 1), (1, 2, 'u', 2)"));
  // Repeats the first of the two rows above in all four values, which is what makes it a
  // duplicate.
  EXPECT_FALSE(old.exec(
      "INSERT INTO collection_items (collection_id, image_id, library_id, directory_id) VALUES "
      "(1, 2, 'u', 1)"));
}

// An old per-directory database: image_files has neither a folder column nor file_extension, and
// its path ends in upper case to try the case folding. Strings at namespace scope are built in the
// order they are defined within a source file, so kImages has to stay above this one.
const std::string kOldDirectory = kImages + R"sql(
INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.jpeg', 'h1');
CREATE TABLE image_files (id INTEGER PRIMARY KEY AUTOINCREMENT,
  image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE, original_path TEXT NOT NULL UNIQUE,
  file_exists INTEGER NOT NULL DEFAULT 1,
  file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
  last_verified_at TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO image_files (image_id, original_path) VALUES (1, '/m/a.JPEG');
)sql";

// Does for the per-directory schema what the two tests above do for the main one. Its versions are
// numbered on their own, 1 to 9, independent of the main schema's 28.
TEST(DirectorySchema, NewAndOldDatabasesEndAlike) {
  test::TempDir dir;
  auto fresh = test::make_database(dir / "7.db");
  migrate(fresh, DIRECTORY_SCHEMA, DIRECTORY_MIGRATIONS);
  EXPECT_EQ(test::schema_versions(fresh), one_to(9));
  EXPECT_EQ(test::table_names(fresh), (Strings{"image_files", "image_tags", "images",
                                               "schema_version", "thumbnail_failures"}));
  // Only the number is fixed here; the index names of the migrated database are held against the
  // new one by the layout comparison below.
  EXPECT_EQ(test::index_names(fresh).size(), 17u);

  auto old = test::make_database(dir / "3.db", kOldDirectory);
  migrate(old, DIRECTORY_SCHEMA, DIRECTORY_MIGRATIONS);
  EXPECT_EQ(test::schema_versions(old), one_to(9));
  EXPECT_EQ(test::schema_layout(old), test::schema_layout(fresh));
  // '/m/a.JPEG' becomes 'jpeg': the suffix is lowered but not shortened to 'jpg'.
  EXPECT_EQ(query_int(old, "SELECT COUNT(*) FROM image_files WHERE file_extension = 'jpeg'"), 1);
}

// Tries uniqueness and cascading deletes on a new per-directory database. The refused inserts need
// the first rows in place, so the delete comes last.
TEST(DirectorySchema, ConstraintsHold) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "7.db");
  migrate(conn, DIRECTORY_SCHEMA, DIRECTORY_MIGRATIONS);
  // This database has no tags table, so tag_id cannot be a foreign key in it and an arbitrary
  // number like 424242 has to be accepted.
  ASSERT_TRUE(
      conn.exec("INSERT INTO images (id, filename, file_hash) VALUES (1, 'a', 'h');"
                "INSERT INTO image_files (image_id, original_path) VALUES (1, '/a');"
                "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 424242);"));
  // Image 1 exists, so what refuses the row is the path '/a', which may occur only once here. The
  // next insert is refused for its hash 'h', although its file name is new.
  EXPECT_FALSE(conn.exec("INSERT INTO image_files (image_id, original_path) VALUES (1, '/a')"));
  EXPECT_FALSE(conn.exec("INSERT INTO images (filename, file_hash) VALUES ('b', 'h')"));
  ASSERT_TRUE(conn.exec("DELETE FROM images WHERE id = 1"));
  // Neither count can be negative, so a sum of 0 means both tables were emptied by the cascade
  // from images.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM image_files") +
                query_int(conn, "SELECT COUNT(*) FROM image_tags"),
            0);
}

}  // namespace
}  // namespace varnica::db
