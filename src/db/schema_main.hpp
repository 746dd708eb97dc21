// The format of a library's main database `library.db`: the schema script (every statement
// IF NOT EXISTS, run at each opening) and its 28 migrations. Constants only.
#pragma once
#include "db/migrations.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace varnica::db {

// Creates the 12 tables and 24 indexes of a current main database.
extern const std::string MAIN_SCHEMA;

// The images table and its 9 indexes: the same in the main database's legacy copy of the
// image data and in every directory database, so data moves between them unchanged.
extern const std::string_view IMAGES_TABLE;

// The thumbnails that failed, by file version: a directory database's table, and the main
// database's for the folders that keep their pictures there.
inline constexpr std::string_view THUMBNAIL_FAILURES_TABLE =
    "CREATE TABLE IF NOT EXISTS thumbnail_failures (\n"
    "    file_hash TEXT PRIMARY KEY,\n"
    "    file_size INTEGER NOT NULL,\n"
    "    file_modified_at TEXT NOT NULL,\n"
    "    failed_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");";

// Brings older main databases to the current layout; version = position + 1.
extern const std::vector<Migration> MAIN_MIGRATIONS;

// Fills image_files.file_extension from the path suffix where it is NULL; shared by the
// main database's migration 5 and the directory database's migration 2.
extern const std::string_view FILL_FILE_EXTENSIONS;

// Adds images.metadata_read (1 once the metadata task of the row has run or none is owed)
// and the index of the unread rows; shared by the main and the directory databases. Rows
// already there count as read: they were imported when their task was queued, and marking
// them unread would re-read every PNG of a grown library at the first start.
// A function, not a constant: the directory database's list is built in another file, whose
// static initialisation may run first.
Migration mark_metadata_read_migration();

}  // namespace varnica::db
