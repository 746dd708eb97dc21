// The format of a watched directory's own database (directories/<id>.db): the schema script
// (every statement IF NOT EXISTS) and its 7 migrations. Constants only.
#pragma once
#include "db/migrations.hpp"

#include <string>
#include <vector>

namespace varnica::db {

// Creates the 3 tables (images, image_files, image_tags) and their 12 indexes.
extern const std::string DIRECTORY_SCHEMA;

// Brings older directory databases to the current layout; version = position + 1. The
// seventh adds the thumbnail_failures table.
extern const std::vector<Migration> DIRECTORY_MIGRATIONS;

}  // namespace varnica::db
