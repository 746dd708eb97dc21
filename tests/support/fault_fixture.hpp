// What the fault tests (kill -9, a full disk, a drive gone) make and check around the real
// program: many small pictures, every listed item of a directory, and whether the data left
// on disk is whole (each database passes its integrity check, each thumbnail is a whole WebP).
#pragma once
#include "support/program_session.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace varnica::test {

// Writes `count` distinct 64x48 pictures named p00000.png, p00001.jpg, ... into `folder`:
// even numbers a PNG with a "parameters" chunk whose prompt is kFaultPrompt + the number,
// odd numbers a JPEG. `work` holds the writer script.
void write_numbered_pictures(const std::filesystem::path& folder, int first, int count,
                             const std::filesystem::path& work);
inline constexpr const char* kFaultPrompt = "picture number ";
// The file name of picture `n`.
std::string numbered_picture_name(int n);

// Every list item of directory `directory_id`, read page by page; each file name maps to the
// items that carry it (more than one is a fault).
std::map<std::string, std::vector<nlohmann::json>> listed_by_name(ProgramSession& session,
                                                                  std::int64_t directory_id);

// Every database below `root` (library.db and the directory databases) that fails
// `PRAGMA integrity_check`, with its answer. Each is checked on a copy (with its write-ahead
// log), so the files the program will open again stay exactly as it left them.
std::vector<std::string> damaged_databases(const std::filesystem::path& root,
                                           const std::filesystem::path& scratch);

// The original path of every file row in every database below `root`, read from copies as
// above.
std::set<std::string> recorded_paths(const std::filesystem::path& root,
                                     const std::filesystem::path& scratch);
// The same, with the number of file rows of each path over all those databases.
std::map<std::string, int> recorded_path_counts(const std::filesystem::path& root,
                                                const std::filesystem::path& scratch);

// Every thumbnail named <hash>.webp below `root` that is not a whole WebP: a RIFF header whose
// length matches the file, and pixels that decode to the end.
std::vector<std::string> broken_thumbnails(const std::filesystem::path& root);

// A file system mounted on an existing folder for as long as the object lives, unmounted in
// the destructor also when the test failed. Needs root. `how` is what mount(8) takes before
// the folder: "-t tmpfs -o size=16m tmpfs" for a fresh tmpfs, "--bind /some/folder" for a
// folder seen in a second place.
class ScopedMount {
 public:
  ScopedMount(std::filesystem::path point, std::string how);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  // Mounts it again / takes it away at once, open files or not, as a drive pulled out (a
  // lazy unmount). Each fails the test when mount(8) or umount(8) fails.
  void mount();
  void unmount();
  // Changes the options of the mounted file system ("size=64m" to enlarge a tmpfs).
  void remount(const std::string& options);

 private:
  std::filesystem::path point_;
  std::string how_;
  bool mounted_ = false;
};

// A fresh tmpfs of `size` ("16m").
inline std::string tmpfs_of(const std::string& size) {
  return "-t tmpfs -o size=" + size + ",mode=0700 tmpfs";
}

// Fills the file system that holds `folder` to the last byte with the file `folder`/name,
// and gives that file's path: delete it to free the space again.
std::filesystem::path fill_file_system(const std::filesystem::path& folder,
                                       const std::string& name = "filler.bin");

// The library's thumbnails folder below the data directory `data`.
std::filesystem::path thumbnails_folder(const std::filesystem::path& data);

}  // namespace varnica::test
