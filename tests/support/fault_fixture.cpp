/*
 * Prepares and inspects data for tests that disturb the program's storage. Numbered pictures go
 * in, and what became of them is read back through the program's API, from its databases and from
 * its thumbnail files. The databases are examined as copies in a scratch folder, so looking does
 * not alter the originals. Damage comes back as a list of texts for the test to judge, while a
 * mount, unmount or fill file that fails is reported as a GoogleTest failure on the spot.
 */
#include "support/fault_fixture.hpp"

#include "db/sqlite.hpp"
#include "services/importer/vips_runtime.hpp"
#include "support/image_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace varnica::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The file names must stay in step with numbered_picture_name. Red and green together differ for
// the first 63001 numbers (251 * 251): picture 251 gets (0, 1, 143). Even numbers are PNGs
// carrying a prompt text, odd ones JPEGs without it.
constexpr const char* kWriter = R"(
import json, os, sys
from PIL import Image, PngImagePlugin

job = json.load(open(sys.argv[1]))
for n in range(job["first"], job["first"] + job["count"]):
    image = Image.new("RGB", (64, 48), (n % 251, n // 251 % 251, 200 - n % 97))
    if n % 2 == 0:
        info = PngImagePlugin.PngInfo()
        info.add_text("parameters", job["prompt"] + str(n) + "\nSteps: 20, Seed: " + str(n))
        image.save(os.path.join(job["folder"], "p%05d.png" % n), "PNG", pnginfo=info)
    else:
        image.save(os.path.join(job["folder"], "p%05d.jpg" % n), "JPEG", quality=85)
)";

// The bytes 10 27 00 00 (hex) give 10000. Going through uint8_t keeps bytes from 0x80 up from
// being sign-extended. `at + 3` must lie inside `bytes`.
std::uint32_t little_endian_u32(const std::string& bytes, std::size_t at) {
  return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
}

bool is_thumbnail_name(const std::string& name) {
  if (name.size() != 16 + 5 || !name.ends_with(".webp")) return false;
  // The first character that is no lower-case hex digit must be the dot at index 16, so the 16
  // before it are all digits of that kind.
  return name.find_first_not_of("0123456789abcdef") == 16;
}

}  // namespace

// 7 gives "p00007.jpg" and 8 gives "p00008.png".
std::string numbered_picture_name(int n) {
  return fmt::format("p{:05d}.{}", n, n % 2 == 0 ? "png" : "jpg");
}

void write_numbered_pictures(const fs::path& folder, int first, int count, const fs::path& work) {
  fs::create_directories(folder);
  run_python_with_json(kWriter,
                       {{"folder", folder.string()},
                        {"first", first},
                        {"count", count},
                        {"prompt", kFaultPrompt}},
                       work);
}

std::map<std::string, std::vector<json>> listed_by_name(ProgramSession& session,
                                                        std::int64_t directory_id) {
  std::map<std::string, std::vector<json>> out;
  for (int page = 1;; ++page) {
    const json answer = session.get(fmt::format(
        "/api/images?per_page=400&sort=oldest&directory_id={}&page={}", directory_id, page));
    const json items = answer.value("images", json::array());
    for (const json& item : items) {
      const std::string path = item.value("file_path", std::string());
      // Entries sharing a file name gather in one list, so a picture listed twice shows as a list
      // of two.
      out[fs::path(path).filename().string()].push_back(item);
    }
    // A page that isn't full is the last one. With exactly 800 images a third, empty page ends the
    // loop.
    if (items.size() < 400) break;
  }
  return out;
}

// Calls `visit` with the original path and a connection to its copy, or with null and the error
// text when the copy can't be opened. The connection lives just for that call.
static void for_each_database_copy(const fs::path& root, const fs::path& scratch,
                            const std::function<void(const fs::path&, db::Connection*,
                                                     const std::string&)>& visit) {
  int copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".db") continue;
    const fs::path copy = scratch / fmt::format("check{}.db", copies++);
    // Copies are named check0.db, check1.db and so on in each call, so leftovers of an earlier
    // call go first; an old log must not be paired with a new database.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    // The log is copied because it can hold commits not yet in the main file. SQLite rebuilds the
    // -shm index from it, so that one is left behind.
    for (const char* suffix : {"", "-wal"}) {
      const fs::path from = entry.path().string() + suffix;
      std::error_code ec;  // a log the program removes meanwhile is simply not there
      fs::copy_file(from, copy.string() + suffix, ec);
    }
    auto conn = db::Connection::open(copy);
    visit(entry.path(), conn ? &*conn : nullptr, conn ? "" : conn.error().message);
  }
}

std::vector<std::string> damaged_databases(const fs::path& root, const fs::path& scratch) {
  std::vector<std::string> damaged;
  for_each_database_copy(root, scratch, [&](const fs::path& file, db::Connection* conn,
                                            const std::string& error) {
    if (!conn) {
      damaged.push_back(file.string() + ": " + error);
      return;
    }
    // A sound database answers with the single row "ok"; otherwise the rows describe the problems.
    // Those rows and any error message are joined into `answer`, so whatever differs from plain
    // "ok" is reported as damage.
    auto st = conn->prepare("PRAGMA integrity_check");
    std::string answer = st ? "" : st.error().message;
    while (st) {
      auto row = st->step();
      if (!row) {
        answer += row.error().message;
        break;
      }
      if (!*row) break;
      answer += st->get_text(0);
    }
    if (answer != "ok") damaged.push_back(file.string() + ": " + answer);
  });
  return damaged;
}

std::map<std::string, int> recorded_path_counts(const fs::path& root, const fs::path& scratch) {
  std::map<std::string, int> counts;
  for_each_database_copy(root, scratch, [&](const fs::path& file, db::Connection* conn,
                                            const std::string& error) {
    // ASSERT_TRUE leaves just this lambda: the failure is recorded and the walk goes on with the
    // next database.
    ASSERT_TRUE(conn) << file << ": " << error;
    auto st = conn->prepare("SELECT original_path FROM image_files");
    if (!st) return;  // a database without image files (none here has that shape)
    while (true) {
      auto row = st->step();
      ASSERT_TRUE(row) << file << ": " << row.error().message;
      if (!*row) break;
      // Counts add up over the databases, so a path recorded once in each of two gives 2.
      ++counts[st->get_text(0)];
    }
  });
  return counts;
}

std::set<std::string> recorded_paths(const fs::path& root, const fs::path& scratch) {
  std::set<std::string> paths;
  for (const auto& [path, count] : recorded_path_counts(root, scratch)) paths.insert(path);
  return paths;
}

std::vector<std::string> broken_thumbnails(const fs::path& root) {
  // libvips must be initialised before the first image is opened below.
  services::importer::ensure_vips_started();
  std::vector<std::string> broken;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !is_thumbnail_name(entry.path().filename().string())) continue;
    const std::string bytes = read_file(entry.path());
    // The RIFF size field counts what follows its first 8 bytes, so a whole file of 1000 bytes
    // says 992 and a truncated one doesn't match. The length test comes first to keep the reads of
    // bytes 4 to 11 in range.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WEBP") != 0 ||
        std::size_t(little_endian_u32(bytes, 4)) + 8 != bytes.size()) {
      broken.push_back(fmt::format("{}: {} bytes, no whole RIFF/WEBP", entry.path().string(),
                                   bytes.size()));
      continue;
    }
    try {
      // With "fail" set, libvips throws on damaged data instead of carrying on with what it could
      // decode.
      vips::VImage image = vips::VImage::new_from_buffer(
          bytes.data(), bytes.size(), "", vips::VImage::option()->set("fail", true));
      (void)image.avg();  // decodes every pixel
    } catch (const vips::VError& e) {
      broken.push_back(entry.path().string() + ": " + e.what());
    }
  }
  return broken;
}

ScopedMount::ScopedMount(fs::path point, std::string how)
    : point_(std::move(point)), how_(std::move(how)) {
  mount();
}

ScopedMount::~ScopedMount() {
  // Nothing to undo when the mount failed or unmount() has already run.
  if (!mounted_) return;
  // A process the failed test left behind may still hold it: detach it then.
  const std::string command = "umount '" + point_.string() + "' 2>/dev/null || umount -l '" +
                              point_.string() + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not unmount " << point_;
}

// A separate void function because ASSERT_EQ can't be used in a constructor. `how_` reaches the
// shell unquoted so that it can hold several words: "-t tmpfs tmpfs" on /tmp/m runs mount -t tmpfs
// tmpfs '/tmp/m'.
void ScopedMount::mount() {
  const std::string command = "mount " + how_ + " '" + point_.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  mounted_ = true;
}

void ScopedMount::unmount() {
  // The lazy form detaches the folder at once even while a process has files open there.
  const std::string command = "umount -l '" + point_.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  mounted_ = false;
}

void ScopedMount::remount(const std::string& options) {
  // Options "ro" give "remount,ro", which makes the mounted file system read-only in place.
  const std::string command = "mount -o remount," + options + " '" + point_.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

fs::path fill_file_system(const fs::path& folder, const std::string& name) {
  const fs::path file = folder / name;
  // O_APPEND lets a second call with the same name go on filling the same file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << file << ": " << std::strerror(errno);
    return file;
  }
  // Large pieces first, then smaller ones, until not one byte more fits.
  const std::string piece(1 << 20, '\0');
  // Sizes run from 1 MiB by halves down to 1 byte. A failed or short write moves on to the next
  // size, so the remaining gap is closed step by step. The space stays taken until the caller
  // removes the file.
  for (std::size_t size = piece.size(); size > 0; size /= 2) {
    while (::write(fd, piece.data(), size) == ssize_t(size)) {
    }
  }
  ::close(fd);
  return file;
}

fs::path thumbnails_folder(const fs::path& data) {
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_directory() && entry.path().filename() == "thumbnails") return entry.path();
  }
  ADD_FAILURE() << "no thumbnails folder below " << data;
  // Still gives a path after the recorded failure, so the caller can continue.
  return data / "thumbnails";
}

}  // namespace varnica::test
