// A folder's own database (the source of a migration) beside the copy of its pictures in the
// library's main database: what differs between the two, and bringing the copy up to date
// before the source is deleted. The comparison looks at the pictures and file rows of the
// source, the values a user can change on them and their tags. A picture that several folders
// hold is one row of the main database: it is reconciled with each folder's source on its own,
// by what that folder and the main database held when the folder was copied (the copy's
// ledger), so a value set or unset after the copy on either side wins over the copy. Blocking;
// run on the blocking pool, on a connection of attach_source, whose main database has the
// copy's ledger (ensure_copy_ledger).
#pragma once
#include "core/result.hpp"
#include "db/library.hpp"
#include "db/sqlite.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace varnica::services::migration {

// How a source stands to the main database.
enum class SourceRole {
  // The folder still keeps its pictures in the source, so what was done to them after the
  // copy is there, and the source is the newer side.
  Store,
  // The folder keeps its pictures in the main database, or no folder has the id: the file is
  // a leftover, and all it holds must already be in the main database.
  Leftover,
};

struct Difference {
  std::string text;       // "'a.png': rating, tags"
  bool conflict = false;  // the main database cannot take it over without losing a value
};

struct SourceComparison {
  std::vector<Difference> differences;
  // The folder's file rows in the main database whose files are gone from the source and from
  // the disk: bringing the copy up to date removes them.
  std::vector<std::int64_t> stale_files;
  // What of the folder's pictures, file rows, picture values and tags the main database does
  // not hold as the source does.
  bool pictures_differ = false, files_differ = false, values_differ = false, tags_differ = false;

  bool has_conflict() const;
};

// A connection of its own to the library's main database, with directory `id`'s database
// attached as "src"; a missing file is an error, never created. A transaction begun on a
// writable one holds the write locks of both databases.
Result<db::Connection> attach_source(db::Library& library, std::int64_t id, bool writable);

// Compares the attached source of folder `id` with the main database. `folder_path` is the
// folder's path on disk ("" when no folder has the id): a file the source no longer lists is
// removed from the copy only when the folder can be reached and the file is gone from it.
Result<SourceComparison> compare_source(db::Connection& conn, std::int64_t id, SourceRole role,
                                        const std::string& folder_path);

// Inserts the source's pictures the main database lacks (imported after the copy). Run before
// compare_source when the source is to be brought over.
Result<void> insert_missing_pictures(db::Connection& conn);

// What bring_over changed beyond the main database's rows.
struct BroughtOver {
  std::vector<std::string> removed_hashes;    // pictures that left the main database
  std::vector<std::int64_t> tag_ids;          // tags whose counts may have changed
  std::vector<std::int64_t> sharing_folders;  // other folders holding the pictures: their counts
};

// Makes the main database hold what the source of folder `id` (role Store) holds, after
// compare_source found no conflict: its pictures' values and tags, its file rows with their
// curation state, and none of the files `comparison` found stale.
Result<BroughtOver> bring_over(db::Connection& conn, std::int64_t id,
                               const SourceComparison& comparison);

// Gathers the waiting and running tasks of the library `uuid` (the primary one) that name a
// picture of folder `id`; gives whether one of them is running, which still holds its
// picture's id in the source.
Result<bool> collect_folder_tasks(db::Connection& conn, const std::string& uuid, std::int64_t id);

// Gives the main-database ids of the source's pictures to every address that named them by
// their source ids: collection items, covers, watch history and the tasks collect_folder_tasks
// gathered. An address that named a picture the source no longer holds would name another
// picture afterwards: items and history entries of it are removed, a cover of it is cleared
// and a waiting task of it is cancelled. Run after compare_source and collect_folder_tasks.
Result<void> rebind_addresses(db::Connection& conn, const std::string& uuid, std::int64_t id);

// Removes the ledger entries of what the copy inserted for the source's pictures and what the
// folder held when copied: once the source is gone, no clean-up may take them out of the main
// database again.
Result<void> forget_copied_rows(db::Connection& conn, std::int64_t id);

}  // namespace varnica::services::migration
