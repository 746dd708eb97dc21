// Libraries whose folders keep their pictures in either store, for tests of behaviours that
// must be the same in both: folders in their own databases, and folders whose pictures the
// real storage migration moved into the main database (each copied, then the sources deleted).
#pragma once
#include "db/folder_storage.hpp"
#include "db/library.hpp"

#include <cstdint>
#include <string_view>

namespace varnica::test {

// Both stores, for table-style cases.
inline constexpr db::FolderStorage kBothStorages[] = {db::FolderStorage::OwnDatabase,
                                                      db::FolderStorage::MainDatabase};

// "own" or "main", for traces.
std::string_view storage_name(db::FolderStorage storage);

// Moves every folder of `library` that has a database of its own into the main database, as
// the migration routes do: copies each one, then deletes the sources. Fails the test when
// either step reports an error, or when a moved folder does not read as kept in the main
// database afterwards (a folder whose storage was never recorded is placed there only when
// the main database holds file rows: give the library a picture first).
void migrate_to_main_database(db::Library& library);

// Leaves the folders as they are for OwnDatabase; migrate_to_main_database for MainDatabase.
void place_folders(db::Library& library, db::FolderStorage storage);

// Whether directories/<id>.db exists.
bool has_own_database(const db::Library& library, std::int64_t directory_id);

// The folder's storage as the library reads it.
db::FolderStorage read_storage(db::Library& library, std::int64_t directory_id);

}  // namespace varnica::test
