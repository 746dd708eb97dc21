// Where a watched folder keeps its pictures: its own database (directories/<id>.db) or the
// library's main database (its file rows carry the folder's id). The folder's record says
// which; nothing decides it from the files on disk once the record is written.
// Blocking functions on a connection of the main database.
#pragma once
#include "core/result.hpp"
#include "db/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace varnica::db {

enum class FolderStorage { OwnDatabase, MainDatabase };

// "own" or "main": the stored form in watch_directories.storage.
std::string_view folder_storage_text(FolderStorage storage);

// The folder's recorded storage; nullopt when the library watches no folder with that id.
// A folder recorded before storages were kept is placed as record_folder_storages would.
Result<std::optional<FolderStorage>> read_folder_storage(
    Connection& main, const std::filesystem::path& directories_dir, std::int64_t directory_id);

Result<void> write_folder_storage(Connection& main, std::int64_t directory_id,
                                  FolderStorage storage);

// Records the storage of every folder that has none yet, once, from what is on disk: a folder
// with a database file of its own keeps it; one without keeps its pictures in the main
// database when that holds file rows (its own or any folder's, as after a migration whose
// sources were deleted); else its own database is made now, empty.
Result<void> record_folder_storages(Connection& main, const std::filesystem::path& directories_dir);

}  // namespace varnica::db
