// Migration throughput: builds a library of 100,000 images over 10 directory databases (one
// file row and two tags per image), runs the storage-migration worker over all of them, then
// empties the main database and copies the same rows with bare INSERT ... SELECT statements
// over attached databases. Prints images per second of both; asserts nothing about time.
//
//   migration_throughput [--images-per-dir N]
#include "core/runtime.hpp"
#include "db/counts.hpp"
#include "db/library.hpp"
#include "services/events.hpp"
#include "services/migration/state.hpp"
#include "services/migration/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace varnica;

namespace {

// Directory ids run from 1 to this number everywhere: in the watch_directories rows, the folder
// databases, the job's id list and the attach loop, so all of them must use it.
constexpr int kDirectories = 10;
// Tag ids 1 to 50 are inserted into the main database in main(), and fill_directory picks its ids
// modulo this number, so it never names a tag without a row.
constexpr int kTags = 50;

// Unwraps a result by moving its value out, or prints the error and exits with 1. The exit skips
// the cleanup at the end of main(), so a failed run leaves its temporary folder behind. For
// Result<void> the last line compiles to nothing.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void fill_directory(db::Library& library, int dir, int images) {
  auto pool = must(library.directory_dbs.get_directory_pool(dir), "directory pool");
  auto conn = must(pool->get(), "directory connection");
  // One transaction around all the inserts; otherwise SQLite would commit each row by itself and
  // the build would be much slower.
  must(conn->exec("BEGIN"), "begin");
  auto image = must(conn->prepare(
                        "INSERT INTO images (id, filename, file_hash, width, height, file_size, "
                        "rating, prompt) VALUES (?1, ?2, ?3, 512, 768, ?4, 'pg', 'a prompt')"),
                    "prepare image");
  auto file = must(conn->prepare("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)"),
                   "prepare file");
  auto tag = must(conn->prepare("INSERT INTO image_tags (image_id, tag_id, confidence) VALUES (?1, ?2, 0.8)"),
                  "prepare tag");
  for (int i = 1; i <= images; ++i) {
    // Image ids restart at 1 in every directory, so the directory number goes into the hash to
    // keep it unique across them: directory 3, image 255 gives 00000003000000ff. bare_copy finds
    // an image again by this hash.
    const std::string hash = fmt::format("{:08x}{:08x}", dir, i);
    image.bind_all(std::int64_t{i}, hash + ".png", hash, std::int64_t{100000 + i});
    must(image.run(), "insert image");
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    image.reset();
    file.bind_all(std::int64_t{i}, fmt::format("/media/dir{}/img{}.png", dir, i));
    must(file.run(), "insert file");
    file.reset();
    // Image 1 gets tags 2 and 8. The two ids are equal whenever i is a multiple of 25: image 25
    // gets 26 twice.
    for (int t : {i % kTags + 1, (i * 7) % kTags + 1}) {
      tag.bind_all(std::int64_t{i}, std::int64_t{t});
      (void)tag.run();  // the two tag ids may coincide
      tag.reset();
    }
  }
  must(conn->exec("COMMIT"), "commit");
}

// Clears only the copied rows. The tags and watch_directories rows stay, because bare_copy reuses
// their ids.
void empty_main(db::Connection& main) {
  // Rows that refer to an image go before the images themselves.
  must(main.exec("DELETE FROM image_tags; DELETE FROM image_files; DELETE FROM images;"),
       "empty main");
}

// The same copy with one INSERT ... SELECT per table per directory.
void bare_copy(db::Library& library, db::Connection& main) {
  // The id column is left out on purpose: ids repeat between directories, so the main database
  // must assign new ones.
  const std::string cols =
      "filename, original_filename, file_hash, perceptual_hash, width, height, file_size, "
      "duration, rating, prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale, "
      "source_url, num_faces, min_detected_age, max_detected_age, detected_ages, "
      "age_detection_data, is_favorite, import_source, view_count, created_at, updated_at, "
      "file_created_at, file_modified_at";
  for (int dir = 1; dir <= kDirectories; ++dir) {
    auto attach = must(main.prepare("ATTACH DATABASE ?1 AS d"), "prepare attach");
    attach.bind(1, db::directory_db_path(library.directory_dbs.directories_dir(), dir).string());
    must(attach.run(), "attach");
    // The images go in first, since the other two statements join main.images on file_hash to turn
    // a directory's image id into the new one. {0} fills both column lists, which keeps their
    // order equal; {1} is the directory id, stored with each file row.
    must(main.exec(fmt::format(
             "INSERT OR IGNORE INTO main.images ({0}) SELECT {0} FROM d.images;"
             "INSERT OR IGNORE INTO main.image_files (image_id, original_path, file_exists, "
             "file_status, last_verified_at, watch_directory_id, created_at) SELECT m.id, "
             "f.original_path, f.file_exists, f.file_status, f.last_verified_at, {1}, "
             "f.created_at FROM d.image_files f JOIN d.images i ON i.id = f.image_id JOIN "
             "main.images m ON m.file_hash = i.file_hash;"
             "INSERT OR IGNORE INTO main.image_tags (image_id, tag_id, confidence, is_manual) "
             "SELECT m.id, t.tag_id, t.confidence, t.is_manual FROM d.image_tags t JOIN "
             "d.images i ON i.id = t.image_id JOIN main.images m ON m.file_hash = i.file_hash;",
             cols, dir)),
         "insert select");
    // Frees the name d, which the next round attaches again.
    must(main.exec("DETACH DATABASE d"), "detach");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int per_dir = 10000;
  // Stops one short of the end so that argv[i + 1] exists; a flag given last without a value is
  // ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--images-per-dir") per_dir = std::atoi(argv[i + 1]);
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("varnica-migration-bench-{}", getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  auto library = must(db::open_library(root, "Bench"), "open library");
  {
    auto main = must(library->pool->get(), "main connection");
    for (int t = 1; t <= kTags; ++t)
      must(main->execute("INSERT INTO tags (id, name) VALUES (?1, ?2)", std::int64_t{t},
                         fmt::format("tag{}", t)),
           "tag");
    for (int d = 1; d <= kDirectories; ++d)
      must(main->execute("INSERT INTO watch_directories (id, path) VALUES (?1, ?2)",
                         std::int64_t{d}, fmt::format("/media/dir{}", d)),
           "directory");
  }
  for (int d = 1; d <= kDirectories; ++d) fill_directory(*library, d, per_dir);
  // Widened before multiplying: 300 million images per directory would give 3 billion, too large
  // for an int.
  const std::int64_t total = std::int64_t{per_dir} * kDirectories;

  Runtime runtime;
  auto events = std::make_shared<services::EventChannels>();
  auto state = std::make_shared<services::migration::MigrationState>();
  std::vector<std::int64_t> ids;
  for (int d = 1; d <= kDirectories; ++d) ids.push_back(d);
  // Comes before the spawn, so the polling loop below cannot find the job inactive before the
  // worker has begun.
  state->begin_job(kDirectories);
  const auto start = Steady::now();
  // Detached, so nothing is handed back here, not even an exception; the end of the job shows only
  // through the shared state.
  boost::asio::co_spawn(runtime.executor(),
                        services::migration::run_migration_worker(
                            {library, events, state, &runtime.blocking()}, ids),
                        boost::asio::detached);
  while (state->job_active()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop looks every 5 ms, so this time can run over the worker's real end by about that much.
  const double worker_s = std::chrono::duration<double>(Steady::now() - start).count();

  auto main = must(library->pool->get(), "main connection");
  // Counts what actually arrived, so the rate rests on copied rows and a shortfall shows against
  // the total printed first.
  const std::int64_t copied = db::count_or_zero(*main, "SELECT COUNT(*) FROM images");
  // Done before the second clock starts; rows left by the worker would otherwise be counted as
  // bare copies.
  empty_main(*main);
  const auto bare_start = Steady::now();
  // The measured time includes attaching and detaching each database.
  bare_copy(*library, *main);
  const double bare_s = std::chrono::duration<double>(Steady::now() - bare_start).count();
  const std::int64_t bare_copied = db::count_or_zero(*main, "SELECT COUNT(*) FROM images");

  fmt::print("images: {} over {} directory databases ({} cores)\n", total, kDirectories,
             std::thread::hardware_concurrency());
  fmt::print("migration worker: {} images in {:.2f} s = {:.0f} images/s\n", copied, worker_s,
             copied / worker_s);
  fmt::print("bare INSERT ... SELECT: {} images in {:.2f} s = {:.0f} images/s\n", bare_copied,
             bare_s, bare_copied / bare_s);
  // A ratio of rates, so below 1 the worker is slower: 100,000 images in 4 s against 2 s is 25,000
  // / 50,000 = 0.50.
  fmt::print("worker / bare: {:.2f}\n", worker_s > 0 ? (copied / worker_s) / (bare_copied / bare_s) : 0);
  fs::remove_all(root);
  return 0;
}
