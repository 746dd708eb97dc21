// List latency: builds one library of 200,000 image rows over 20 folders with tags in three
// layouts (every folder in its own database; every folder's pictures in the main database,
// as the storage migration leaves them; and mixed, the first half of the folders moved) and
// times GET /api/images for the same queries through the real server in each: cold (the
// first request after a write to every database the layout has) and warm (the same request
// again), against the same count and page SQL straight through SQLite ("sql p50"). Then the
// program itself over each layout: the time from its launch to an answered /health (the
// median of --starts launches, default 5) beside the same program's bare start and exit
// (--help), and its resident memory, also after it has then stood idle (--idle-seconds,
// default 0 skips the wait). Prints figures only; asserts nothing about time.
//
//   list_latency [--rows-per-dir N] [--dirs N] [--layouts folder,main,mixed] [--iterations N]
//                [--cold N] [--only TEXT] [--idle-seconds N] [--keep DIR] [--starts N]
//
// The rows are written with SQL straight into the databases, not imported. --keep DIR builds
// each layout in DIR/<layout> once and keeps it: a later run with the same --rows-per-dir and
// --dirs lists it again without the build (a million rows take minutes).
#include "app/http_start.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "db/folder_storage.hpp"
#include "db/library.hpp"
#include "http/server.hpp"
#include "playback/svp_snapshot.hpp"
#include "services/listing/filters.hpp"
#include "services/listing/sort.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace varnica;

namespace {

int kDirectories = 20;
constexpr int kTags = 50;
constexpr int kFolders = 30;
constexpr int kOneFolder = 5;  // the folder of the single-folder query

enum class Layout { Folder, Main, Mixed };

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::Folder:
      return "folder";
    case Layout::Main:
      return "main";
    case Layout::Mixed:
      return "mixed";
  }
  return "";
}

// Whether folder `d` (1 ..) keeps its pictures in the main database.
bool in_main(Layout layout, int d) {
  return layout == Layout::Main || (layout == Layout::Mixed && d <= kDirectories / 2);
}

struct Query {
  std::string label;
  std::string target;  // after /api/images
  std::string sort = "newest";
  std::string filter;  // the filters besides the live-file test as SQL, for the bare run
  std::int64_t page = 1;
  int directory = 0;  // the folder a single-folder query names
};

struct Options {
  int rows_per_dir = 10'000;
  int iterations = 50;
  int cold_runs = 5;
  std::string only;  // run only the queries whose label holds this text
  int idle_seconds = 0;
  std::string keep;  // a folder the libraries are kept in between runs
  int program_starts = 5;
  std::vector<Layout> layouts = {Layout::Folder, Layout::Main, Layout::Mixed};
};

void must(const Result<void>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::exit(1);
  }
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::exit(1);
  }
  return std::move(*r);
}

// Folder `dir`'s pictures, written into `conn`: its own database (ids from 1) or the main
// database (ids after the folders before it, file rows naming the folder). The same `rng`
// gives the same pictures in every layout.
void fill_folder(db::Connection& conn, int dir, int rows, bool main, std::mt19937& rng) {
  must(conn.exec("BEGIN"), "begin");
  auto img = must(
      conn.prepare("INSERT INTO images (id, filename, original_filename, file_hash, width, "
                   "height, file_size, duration, rating, is_favorite, import_source, created_at, "
                   "file_modified_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                   "?13)"),
      "images");
  auto file = must(conn.prepare(main ? "INSERT INTO image_files (image_id, original_path, "
                                       "file_extension, watch_directory_id) VALUES (?1, ?2, ?3, ?4)"
                                     : "INSERT INTO image_files (image_id, original_path, "
                                       "file_extension) VALUES (?1, ?2, ?3)"),
                   "image_files");
  auto tag =
      must(conn.prepare("INSERT OR IGNORE INTO image_tags (image_id, tag_id) VALUES (?1, ?2)"),
           "image_tags");
  const char* ratings[] = {"pg", "pg13", "r", "x", "xxx"};
  const std::int64_t first = main ? std::int64_t{dir - 1} * rows : 0;
  for (int k = 1; k <= rows; ++k) {
    const std::int64_t id = first + k;
    const std::string folder = fmt::format("/media/folder_{}", rng() % kFolders);
    const std::string stamp = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + rng() % 12,
                                          1 + rng() % 28, rng() % 24, rng() % 60);
    const bool video = rng() % 10 == 0;
    img.reset();
    img.bind_all(id, fmt::format("f{}", k), fmt::format("img_{}.{}", k, video ? "mp4" : "png"),
                 fmt::format("{:08x}{:08x}", dir, k), std::int64_t(500 + rng() % 3000),
                 std::int64_t(500 + rng() % 3000), std::int64_t(rng() % 10'000'000),
                 video ? std::optional<double>(1 + rng() % 600) : std::nullopt, ratings[rng() % 5],
                 std::int64_t(rng() % 10 == 0), folder, stamp, stamp);
    must(img.run(), "image");
    file.reset();
    file.bind_all(id, fmt::format("/media/d{}{}/img_{}.{}", dir, folder, k, video ? "mp4" : "png"),
                  video ? "mp4" : "png");
    if (main) file.bind(4, std::int64_t{dir});
    must(file.run(), "file");
    for (int t = 0; t < 1 + static_cast<int>(rng() % 4); ++t) {
      tag.reset();
      tag.bind_all(id, std::int64_t(1 + rng() % kTags));
      must(tag.run(), "tag");
    }
  }
  must(conn.exec("COMMIT"), "commit");
}

// The resident memory of a process, in MB.
double process_resident_mb(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atof(line + 6);
  }
  std::fclose(f);
  return kb / 1024.0;
}

double resident_mb() {
  return process_resident_mb(getpid());
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

std::vector<Query> the_queries() {
  const std::string tag_in = " AND i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ";
  std::vector<Query> q = {
      {"newest first", "?per_page=50"},
      {"one tag", "?per_page=50&tags=tag_3", "newest", tag_in + "3)"},
      {"two tags and a rating", "?per_page=50&tags=tag_1,tag_2&rating=pg,r", "newest",
       " AND (i.rating IN ('pg','r') OR i.rating IS NULL)" + tag_in + "1)" + tag_in + "2)"},
      {"one folder", fmt::format("?per_page=50&directory_id={}", kOneFolder), "newest", "", 1,
       kOneFolder},
      {"an import source", "?per_page=50&import_source=/media/folder_5", "newest",
       " AND i.import_source = '/media/folder_5'"},
  };
  for (const char* sort : {"oldest", "filename_asc", "filesize_largest", "resolution_high",
                           "duration_longest", "folder_asc", "random"})
    q.push_back({fmt::format("sort={}", sort), fmt::format("?per_page=50&sort={}", sort), sort});
  q.push_back({"page 100", "?per_page=50&page=100", "newest", "", 100});
  q.push_back({"page 1000", "?per_page=50&page=1000", "newest", "", 1000});
  q.push_back({"file name search", "?per_page=50&filename=img_12", "newest",
               " AND i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE "
               "'%img_12%')"});
  return q;
}

// One database of a layout for the bare SQL: a connection and the test of its file rows that
// keeps the folders it holds for a query.
struct BareSource {
  db::Connection* conn;
  std::string files;
};

struct LayoutLibrary {
  fs::path data;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<app::AppState> state;
};

LayoutLibrary open_layout(const Options& o, Layout layout, const fs::path& root) {
  LayoutLibrary lib;
  lib.data = root / layout_name(layout);
  // Written once the library is whole, so a run cut short is built again, not listed half-made.
  const fs::path built_mark = lib.data / "list-bench-library";
  const std::string shape = fmt::format("{} {}\n", o.rows_per_dir, kDirectories);
  const bool reuse = [&] {
    if (o.keep.empty()) return false;
    std::ifstream in(built_mark);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == shape;
  }();
  if (!reuse) fs::remove_all(lib.data);
  fs::create_directories(lib.data);
  lib.runtime = std::make_unique<Runtime>(RuntimeOptions{2, 4});
  auto svp = std::make_shared<playback::SvpSnapshotStore>(
      playback::SvpSnapshotStore{lib.data / "svp-snapshots"});
  lib.state = must(app::new_app_state(lib.data, 0, svp, *lib.runtime), "state");
  if (reuse) {
    fmt::print("[{}] kept library of {} rows in {} folders in {}\n", layout_name(layout),
               std::int64_t{o.rows_per_dir} * kDirectories, kDirectories, lib.data.string());
    return lib;
  }
  db::Library& library = *lib.state->libraries.primary();
  const auto t0 = Steady::now();
  auto main = must(library.pool->get(), "main connection");
  for (int t = 1; t <= kTags; ++t)
    must(main->execute("INSERT INTO tags (id, name) VALUES (?1, ?2)", std::int64_t{t},
                       fmt::format("tag_{}", t)),
         "tag");
  for (int d = 1; d <= kDirectories; ++d) {
    const auto storage =
        in_main(layout, d) ? db::FolderStorage::MainDatabase : db::FolderStorage::OwnDatabase;
    must(main->execute(
             "INSERT INTO watch_directories (id, path, name, storage) VALUES (?1, ?2, ?3, ?4)",
             std::int64_t{d}, fmt::format("/media/d{}", d), fmt::format("Dir {}", d),
             std::string(db::folder_storage_text(storage))),
         "folder");
  }
  std::mt19937 rng(42);
  for (int d = 1; d <= kDirectories; ++d) {
    if (in_main(layout, d)) {
      fill_folder(*main, d, o.rows_per_dir, true, rng);
      continue;
    }
    auto pool = must(library.directory_dbs.get_directory_pool(d), "folder database");
    auto conn = must(pool->get(), "folder connection");
    fill_folder(*conn, d, o.rows_per_dir, false, rng);
    must(conn->exec("ANALYZE"), "analyze");
  }
  must(main->exec("ANALYZE"), "analyze");
  fmt::print("[{}] built {} rows in {} folders in {:.1f} s\n", layout_name(layout),
             std::int64_t{o.rows_per_dir} * kDirectories, kDirectories, ms_since(t0) / 1000);
  if (!o.keep.empty()) std::ofstream(built_mark) << shape;
  return lib;
}

// GET of `url`, in ms; the program exits when the server does not answer.
double timed_get(CURL* curl, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const auto t0 = Steady::now();
  if (curl_easy_perform(curl) != CURLE_OK) {
    fmt::print(stderr, "GET {} failed\n", url);
    std::exit(1);
  }
  return ms_since(t0);
}

// The queries through the server of one layout, beside their bare SQL.
void time_queries(const Options& o, Layout layout, LayoutLibrary& lib, CURL* curl) {
  db::Library& library = *lib.state->libraries.primary();
  auto server = must(app::start_app_http_server(lib.state), "server");
  const std::string base = fmt::format("http://127.0.0.1:{}/api/images", server->port());

  // The connections of the bare run: the main database and every folder database.
  std::vector<db::PooledConnection> held;
  held.reserve(kDirectories + 1);  // the pointers below point into its elements
  held.push_back(must(library.pool->get(), "main connection"));
  db::Connection* main = &*held.front();
  std::vector<db::Connection*> folder_conns(kDirectories + 1, nullptr);
  for (int d = 1; d <= kDirectories; ++d) {
    if (in_main(layout, d)) continue;
    auto pool = must(library.directory_dbs.get_directory_pool(d), "folder database");
    held.push_back(must(pool->get(), "folder connection"));
    folder_conns[d] = &*held.back();
  }
  // A write to every database: what makes the next request of any shape cold.
  auto touch_all = [&] {
    for (auto& conn : held)
      must(conn->exec("UPDATE images SET view_count = view_count + 1 WHERE id = 1"), "touch");
  };
  // The databases a query reads, each with the test of its file rows.
  auto bare_sources = [&](const Query& q) {
    std::vector<BareSource> out;
    if (q.directory) {
      if (in_main(layout, q.directory))
        out.push_back({main, fmt::format(" AND watch_directory_id = {}", q.directory)});
      else
        out.push_back({folder_conns[q.directory], ""});
      return out;
    }
    if (layout == Layout::Main) out.push_back({main, ""});
    if (layout == Layout::Mixed)
      out.push_back({main, fmt::format(" AND watch_directory_id <= {}", kDirectories / 2)});
    for (int d = 1; d <= kDirectories; ++d)
      if (folder_conns[d]) out.push_back({folder_conns[d], ""});
    return out;
  };

  for (const Query& q : the_queries()) {
    if (q.label.find(o.only) == std::string::npos) continue;
    const std::string url = base + q.target;
    std::vector<double> cold_ms, http_ms, sql_ms;
    for (int i = 0; i < o.cold_runs; ++i) {
      touch_all();
      cold_ms.push_back(timed_get(curl, url));
    }
    for (int i = 0; i < o.iterations + 3; ++i) {
      const double ms = timed_get(curl, url);
      if (i >= 3) http_ms.push_back(ms);  // the first runs warm the caches
    }
    // The count and the page of every database, as plain SQL over the indexes it has; a page
    // over several databases needs each one's rows up to the page's end, one database only
    // the page.
    const auto sources = bare_sources(q);
    const std::string order(services::listing::order_by_clause(q.sort));
    const std::int64_t limit = sources.size() == 1 ? 50 : 50 * q.page;
    const std::int64_t offset = sources.size() == 1 ? 50 * (q.page - 1) : 0;
    for (int i = 0; i < o.iterations + 3; ++i) {
      const auto t0 = Steady::now();
      for (const BareSource& s : sources) {
        const std::string where = services::listing::live_image_set(s.files) + q.filter;
        auto count = must(s.conn->prepare("SELECT COUNT(*) FROM images i WHERE " + where), "count");
        must(count.step(), "count");
        auto page = must(
            s.conn->prepare("SELECT i.id, i.file_hash, i.file_modified_at FROM images i WHERE " +
                            where + " " + order + " LIMIT ?1 OFFSET ?2"),
            "page");
        page.bind_all(limit, offset);
        while (must(page.step(), "page")) {
        }
      }
      if (i >= 3) sql_ms.push_back(ms_since(t0));
    }
    const double cp50 = percentile(cold_ms, 0.5), hp50 = percentile(http_ms, 0.5);
    const double hp99 = percentile(http_ms, 0.99), sp50 = percentile(sql_ms, 0.5);
    // The aim for a cold request: within 1.5 times the bare SQL.
    fmt::print("{:<7} {:<24} {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>6.2f}x {:>6.2f}x\n",
               layout_name(layout), q.label, cp50, hp50, hp99, sp50, cp50 / sp50, hp99 / hp50);
  }
  held.clear();
  server->stop();
  fmt::print("[{}] resident memory of this process after the run: {:.0f} MB\n", layout_name(layout),
             resident_mb());
}

// The program itself over the library of `data`, in a process of its own: from launch to an
// answered /health, then every query once, then its resident memory.
int time_program(const Options& o, Layout layout, const fs::path& data, CURL* curl) {
  const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "varnica";
  const int port = 20000 + getpid() % 20000;
  const std::string env_data = "VARNICA_PORTABLE_DATA=" + data.string();
  const std::string env_port = "VARNICA_PORT=" + std::to_string(port);
  // A runtime folder of its own, so the single-instance lock of another copy cannot send it away.
  fs::create_directories(data / "run");
  fs::permissions(data / "run", fs::perms::owner_all);
  const std::string env_runtime = "XDG_RUNTIME_DIR=" + (data / "run").string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0 &&
        std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
      env.push_back(*e);
  }
  for (const std::string* e : {&env_data, &env_port, &env_runtime})
    env.push_back(const_cast<char*>(e->c_str()));
  env.push_back(nullptr);
  std::string path = program.string(), headless = "--headless";
  char* args[] = {path.data(), headless.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const std::string root = fmt::format("http://127.0.0.1:{}", port);
  // The reference: the same program started and ended at once (--help), what any start
  // costs before the program's own work (the dynamic loader, static initialisers).
  std::vector<double> bare_ms, health_ms;
  std::string help = "--help";
  char* help_args[] = {path.data(), help.data(), nullptr};
  pid_t child = -1;
  for (int run = 0; run < o.program_starts; ++run) {
    const auto t0 = Steady::now();
    if (posix_spawn(&child, path.c_str(), &quiet, nullptr, help_args, env.data()) != 0) return 1;
    int status = 0;
    waitpid(child, &status, 0);
    bare_ms.push_back(ms_since(t0));
  }
  // Every start but the last is ended at once; the last lists the library.
  curl_easy_setopt(curl, CURLOPT_URL, (root + "/health").c_str());
  for (int run = 0; run < o.program_starts; ++run) {
    const auto t0 = Steady::now();
    if (posix_spawn(&child, path.c_str(), &quiet, nullptr, args, env.data()) != 0) {
      fmt::print(stderr, "cannot start {}\n", path);
      return 1;
    }
    while (curl_easy_perform(curl) != CURLE_OK) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child ||
          Steady::now() - t0 > std::chrono::seconds(60)) {
        fmt::print(stderr, "the program did not answer /health\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    health_ms.push_back(ms_since(t0));
    if (run + 1 == o.program_starts) break;
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
  }
  fmt::print(
      "[{}] program: start to /health: p50 {:.1f} ms of {} starts; its bare start and exit "
      "(--help): p50 {:.1f} ms\n",
      layout_name(layout), percentile(health_ms, 0.5), o.program_starts, percentile(bare_ms, 0.5));
  for (const Query& q : the_queries()) {
    for (int i = 0; i < 3; ++i) timed_get(curl, root + "/api/images" + q.target);
  }
  fmt::print("[{}] program: resident memory after every query: {:.0f} MB\n", layout_name(layout),
             process_resident_mb(child));
  if (o.idle_seconds > 0) {
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
    fmt::print("[{}] program: resident memory after {} s idle: {:.0f} MB\n", layout_name(layout),
               o.idle_seconds, process_resident_mb(child));
  }
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  posix_spawn_file_actions_destroy(&quiet);
  return 0;
}

std::vector<Layout> parse_layouts(const std::string& text) {
  std::vector<Layout> out;
  std::stringstream in(text);
  std::string name;
  while (std::getline(in, name, ',')) {
    for (Layout l : {Layout::Folder, Layout::Main, Layout::Mixed})
      if (name == layout_name(l)) out.push_back(l);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rows-per-dir") o.rows_per_dir = std::atoi(argv[i + 1]);
    if (a == "--dirs") kDirectories = std::max(2, std::atoi(argv[i + 1]));
    if (a == "--iterations") o.iterations = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--cold") o.cold_runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--only") o.only = argv[i + 1];
    if (a == "--idle-seconds") o.idle_seconds = std::atoi(argv[i + 1]);
    if (a == "--keep") o.keep = argv[i + 1];
    if (a == "--starts") o.program_starts = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--layouts") o.layouts = parse_layouts(argv[i + 1]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print(
      "cores: {}; {} rows in {} folders; goals: warm first pages p50 < 20 ms, deep pages "
      "< 50 ms, cold within 1.5x the bare SQL\n",
      std::thread::hardware_concurrency(), std::int64_t{o.rows_per_dir} * kDirectories,
      kDirectories);
  const fs::path root =
      o.keep.empty() ? fs::temp_directory_path() / fmt::format("varnica-list-bench-{}", getpid())
                     : fs::absolute(o.keep);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  std::vector<std::pair<Layout, fs::path>> built;
  for (Layout layout : o.layouts) {
    LayoutLibrary lib = open_layout(o, layout, root);
    fmt::print("{:<7} {:<24} {:>10} {:>10} {:>10} {:>10} {:>7} {:>7}\n", "layout", "query",
               "cold p50", "warm p50", "warm p99", "sql p50", "cold/x", "p99/p50");
    time_queries(o, layout, lib, curl);
    // Start-up in this process: a fresh state and server until /health answers.
    lib.state.reset();
    lib.runtime.reset();
    {
      const auto t0 = Steady::now();
      Runtime again(RuntimeOptions{2, 4});
      auto svp = std::make_shared<playback::SvpSnapshotStore>(
          playback::SvpSnapshotStore{lib.data / "svp-snapshots"});
      auto fresh = must(app::new_app_state(lib.data, 0, svp, again), "state");
      auto up = must(app::start_app_http_server(fresh), "server");
      timed_get(curl, fmt::format("http://127.0.0.1:{}/health", up->port()));
      fmt::print("[{}] start to /health in this process: {:.1f} ms\n", layout_name(layout),
                 ms_since(t0));
      up->stop();
    }
    built.emplace_back(layout, lib.data);
  }
  for (const auto& [layout, data] : built)
    if (time_program(o, layout, data, curl) != 0) return 1;
  curl_easy_cleanup(curl);
  if (o.keep.empty()) fs::remove_all(root);
  return 0;
}
