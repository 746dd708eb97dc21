#include "services/images/batch_move.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/file_ops.hpp"
#include "services/directory_watcher/expected_changes.hpp"
#include "services/images/rehome.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/task_queue/tag_persistence.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;
namespace fstore = services::folder_store;
using services::directory_watcher::expected_changes;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Moves `from` into `folder` under its own name or the first free numbered one; gives the
// new path. The watcher is told of both names before each attempt.
AppResult<fs::path> move_into(const fs::path& from, const fs::path& folder) {
  const fs::path name = from.filename();
  for (std::uint32_t n = 0; n < std::numeric_limits<std::int32_t>::max(); ++n) {
    const fs::path to = folder / (n == 0 ? name.string() : numbered_name(name, n));
    if (present(to)) continue;
    const auto guard = expected_changes().expect({path_text(from), path_text(to)});
    auto moved = platform::move_file_no_replace(from, to);
    if (moved) return to;
    if (moved.error().kind != platform::MoveFailure::TargetExists) {
      return AppError::internal("Failed to move file: " + moved.error().message);
    }
  }
  return AppError::internal("Failed to move file: no free name in the target folder");
}

// Puts moved files back where their rows still name them.
void put_back(const std::map<std::string, std::string>& moved) {
  for (const auto& [from, to] : moved) {
    const auto guard = expected_changes().expect({from, to});
    (void)platform::move_file_no_replace(to, from);
  }
}

template <class A, class B>
std::vector<std::pair<B, A>> reversed(const std::vector<std::pair<A, B>>& pairs) {
  std::vector<std::pair<B, A>> out;
  for (const auto& [a, b] : pairs) out.emplace_back(b, a);
  return out;
}
template <class A, class B>
std::map<B, A> reversed(const std::map<A, B>& pairs) {
  std::map<B, A> out;
  for (const auto& [a, b] : pairs) out.emplace(b, a);
  return out;
}

constexpr std::string_view kMoveLogTarget = "varnica_lib::services::images";

// Points what the primary keeps about each first address at the second. A failure is logged
// and leaves the move standing: those entries then name a picture that is gone.
void rebind_all(db::Library& primary, const std::vector<std::pair<Address, Address>>& rebinds,
                const std::map<std::string, std::string>& paths) {
  if (rebinds.empty()) return;
  auto conn = primary.pool->get();
  for (const auto& [from, to] : rebinds) {
    auto done = conn ? rebind_address(**conn, primary.uuid, from, to, paths)
                     : Result<void>(conn.error());
    if (done) continue;
    log_warn(kMoveLogTarget,
             fmt::format("[BatchMove] What named image {} of directory {} still names it there: {}",
                         from.image_id, from.directory_id.value_or(0), done.error().message));
  }
}

// Where moved files go: the folder, its directory and library.
struct MoveTarget {
  fs::path folder;
  std::int64_t directory_id = 0;
  db::Library* library = nullptr;
  bool keeps_main_rows = false;    // the directory keeps its pictures in the main database
  db::Library* primary = nullptr;  // keeps the collections, the watch history and the tasks
};

// What a moved picture leaves to be done once its stores are closed: the folders whose counts
// changed, the tags to recount per library, the thumbnail to carry.
struct MoveFollowUp {
  db::Library* source = nullptr;
  std::set<std::int64_t> source_folders;
  std::set<std::int64_t> source_tags, target_tags;
  std::optional<std::string> thumbnail;  // the content whose thumbnail crosses libraries
  bool target_gained = false;
};

// The folders of the picture's file rows in the store (none for a row of no folder).
Result<std::vector<std::optional<std::int64_t>>> row_folders(fstore::PictureStore& store,
                                                             std::int64_t image_id) {
  if (store.folder()) return std::vector<std::optional<std::int64_t>>{store.directory_id()};
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT DISTINCT watch_directory_id FROM image_files WHERE image_id = ?1" +
      store.files_scope()));
  st.bind(1, image_id);
  std::vector<std::optional<std::int64_t>> folders;
  while (VARNICA_TRY(st.step())) folders.push_back(st.get_opt_int64(0));
  return folders;
}

// A main-database move between two folders of one library: the file rows change their folder
// (and, for the files that moved, their path); the picture's row stays.
AppResult<void> refolder(fstore::PictureStore& store, const std::string& uuid,
                         std::int64_t image_id, const MoveTarget& target, bool to_other_folder,
                         MoveFollowUp& follow) {
  const std::optional<std::int64_t> new_directory =
      to_other_folder ? std::optional<std::int64_t>(target.directory_id) : std::nullopt;
  const auto folders = VARNICA_TRY(row_folders(store, image_id));
  std::map<std::string, std::string> moved;  // old path to new
  std::vector<fstore::CurationFile> missing;
  for (const fstore::CurationFile& row :
       VARNICA_TRY(fstore::picture_files(store, image_id, fstore::Curation::Any))) {
    if (!row.path) continue;
    const fs::path from = *row.path;
    if (!present(from)) {
      missing.push_back(row);
      continue;
    }
    const fs::path to = VARNICA_TRY(move_into(from, target.folder));  // both names stay expected
    if (auto updated = fstore::repath_file(store, row.id, path_text(to), new_directory); !updated) {
      // The row still names the old place: put the file back there.
      put_back({{*row.path, path_text(to)}});
      return AppError(updated.error());
    }
    moved[*row.path] = path_text(to);
  }
  // With none of its files at hand the picture stays where it is.
  if (!new_directory || moved.empty()) return {};
  // A missing file's row goes with the picture, so the source no longer lists it.
  for (const fstore::CurationFile& row : missing) {
    VARNICA_TRY_VOID(fstore::repath_file(store, row.id, *row.path, new_directory));
  }
  follow.target_gained = true;
  std::vector<std::pair<Address, Address>> rebinds;
  for (const auto& folder : folders) {
    if (folder) follow.source_folders.insert(*folder);
    if (folder != new_directory) {
      rebinds.push_back({{uuid, folder, image_id}, {uuid, new_directory, image_id}});
    }
  }
  rebind_all(*target.primary, rebinds, moved);
  return {};
}

// Any other move: the files go, then the record joins the target's store and leaves the
// source's.
AppResult<void> rehome(fstore::PictureStore& store, const db::Library& source,
                       std::int64_t image_id, const MoveTarget& target, MoveFollowUp& follow) {
  db::Connection& main = store.folder() ? *VARNICA_TRY(store.folder()->main()) : store.conn();
  const PictureRecord record = VARNICA_TRY(read_record(store, main, image_id));
  const auto folders = VARNICA_TRY(row_folders(store, image_id));
  std::map<std::int64_t, std::string> new_paths;
  std::map<std::string, std::string> moved;
  for (const PictureRecord::File& file : record.files) {
    if (!present(file.path)) continue;
    auto to = move_into(file.path, target.folder);
    if (!to) {
      put_back(moved);
      return to.error();
    }
    new_paths[file.row_id] = path_text(*to);
    moved[file.path] = path_text(*to);
  }
  // With none of its files at hand the picture stays where it is.
  if (moved.empty()) return {};
  auto into = fstore::FolderStore::open(*target.library, target.directory_id);
  if (!into) {
    put_back(moved);
    return into.error();
  }
  auto written = write_record(*into, record, new_paths);
  if (!written) {
    put_back(moved);
    return written.error();
  }
  const Address to{target.library->uuid, target.directory_id, written->image_id};
  std::vector<std::pair<Address, Address>> rebinds;
  bool by_id_named = false;
  for (const auto& folder : folders) {
    by_id_named = by_id_named || !folder;
    rebinds.push_back({{source.uuid, folder, image_id}, to});
  }
  // A main-database picture named by its id alone goes with its last file row.
  const auto rows = VARNICA_TRY(store.conn().query_value<std::int64_t>(
      "SELECT COUNT(*) FROM image_files WHERE image_id = ?1", image_id));
  if (store.in_main() && !by_id_named &&
      rows.value_or(0) == static_cast<std::int64_t>(record.files.size())) {
    rebinds.push_back({{source.uuid, std::nullopt, image_id}, to});
  }
  // Rebound before the source's row goes: deleting it would clear a cover naming it.
  rebind_all(*target.primary, rebinds, moved);
  auto removed = fstore::remove_picture(store, image_id);
  if (!removed) {
    rebind_all(*target.primary, reversed(rebinds), reversed(moved));
    for (const auto& [from, at] : moved) (void)into->remove_file(at);
    put_back(moved);
    return AppError(removed.error());
  }
  follow.target_gained = true;
  for (const auto& folder : folders) {
    if (folder) follow.source_folders.insert(*folder);
  }
  if (&source != target.library) {
    // Tag counts are per library: the source's links went, the target's came.
    for (const PictureRecord::Tag& tag : record.tags) {
      if (auto id = main.query_value<std::int64_t>("SELECT id FROM tags WHERE name = ?1", tag.name);
          id && *id) {
        follow.source_tags.insert(**id);
      }
    }
    follow.target_tags.insert(written->tag_ids.begin(), written->tag_ids.end());
    follow.thumbnail = record.file_hash;
  }
  return {};
}

// Moves the files of the picture that the addressed store holds, and its record with them.
AppResult<MoveFollowUp> move_image(LibraryResolver& libraries, const ImageRef& ref,
                                   const MoveTarget& target) {
  const LibraryResolver::Open& open = *VARNICA_TRY(libraries.open(ref.library_id));
  auto store = VARNICA_TRY(open_ref_store(open, ref));
  const std::int64_t image_id = ref.image_id;
  if (!VARNICA_TRY(fstore::holds_picture(store, image_id))) {
    return AppError::not_found(std::string(kImageNotFound));
  }
  MoveFollowUp follow;
  follow.source = open.library.get();
  const bool same_library = target.library == open.library.get();
  const bool same_folder = same_library && store.directory_id() == target.directory_id;
  // One main database holds both folders: the file rows change folder, the picture stays.
  const bool one_main = same_library && store.in_main() && target.keeps_main_rows;
  if (same_folder || one_main) {
    VARNICA_TRY_VOID(refolder(store, open.library->uuid, image_id, target, !same_folder, follow));
  } else {
    VARNICA_TRY_VOID(rehome(store, *open.library, image_id, target, follow));
  }
  return follow;
}

// Copies the thumbnail of `file_hash` into the target library, and drops the source's copy
// once no picture there needs it.
void carry_thumbnail(db::Library& source, db::Library& target, const std::string& file_hash) {
  const auto from = importer::thumbnail_path(source.thumbnails_dir(), file_hash);
  const auto to = importer::thumbnail_path(target.thumbnails_dir(), file_hash);
  if (!from || !to) return;
  std::error_code ec;
  if (!fs::exists(*to, ec) && fs::exists(*from, ec)) {
    fs::create_directories(to->parent_path(), ec);
    fs::copy_file(*from, *to, ec);  // a missing thumbnail is made again when asked for
  }
  (void)fstore::delete_thumbnail_if_unused(source, file_hash);
}

// The follow-up of one picture's move; its failures leave the move standing.
void follow_up(const MoveTarget& target, const MoveFollowUp& follow) {
  db::Library& source = *follow.source;
  for (const std::int64_t folder : follow.source_folders) {
    if (&source == target.library && folder == target.directory_id) continue;  // counted last
    if (auto store = fstore::FolderStore::open(source, folder)) (void)store->refresh_counts();
  }
  if (follow.thumbnail) carry_thumbnail(source, *target.library, *follow.thumbnail);
  (void)task_queue::refresh_tag_post_counts(source, follow.source_tags);
  (void)task_queue::refresh_tag_post_counts(*target.library, follow.target_tags);
}

}  // namespace

std::string numbered_name(const fs::path& name, std::uint32_t n) {
  return fmt::format("{}_{}{}", name.stem().string(), n, name.extension().string());
}

AppResult<BatchOutcome> move_images(LibraryResolver& libraries, const std::vector<ImageRef>& refs,
                                    const std::optional<std::string>& target_library_id,
                                    std::int64_t target_directory_id) {
  const AppError no_target = AppError::not_found("Target directory not found");
  const LibraryResolver::Open& destination = *VARNICA_TRY(libraries.open(target_library_id));
  if (!is_visible(destination.visible, target_directory_id)) return no_target;
  MoveTarget target{{},
                    target_directory_id,
                    destination.library.get(),
                    false,
                    libraries.registry().primary().get()};
  {
    auto main = VARNICA_TRY(destination.library->pool->get());
    const auto folder = fstore::read_folder(*destination.library, *main, target_directory_id);
    if (!folder || !*folder) return no_target;
    target.folder = (*folder)->path;
    target.keeps_main_rows = (*folder)->storage == db::FolderStorage::MainDatabase;
  }
  std::error_code ec;
  if (!fs::is_directory(target.folder, ec)) {
    return AppError::bad_request("Target directory path does not exist on disk");
  }
  BatchOutcome out;
  bool target_gained = false;
  for (const ImageRef& ref : refs) {
    auto done = move_image(libraries, ref, target);
    if (!done) {
      out.errors.push_back({ref, done.error().text()});
      continue;
    }
    ++out.succeeded;
    target_gained = target_gained || done->target_gained;
    // The stores of the picture are closed: the follow-up may take connections of any pool.
    follow_up(target, *done);
  }
  if (target_gained) {
    auto store = fstore::FolderStore::open(*destination.library, target_directory_id);
    if (store) (void)store->refresh_counts();  // the moves are made; a stale count is no error
  }
  return out;
}

}  // namespace varnica::services::images
