// List latency: builds a library of 200,000 image rows over 20 directory databases with
// tags, then times GET /api/images for seven queries through the real server: cold (the
// first request after a write to every directory database) and warm (the same request
// again), against the same count and page SQL straight through SQLite over every directory
// database. Then the program itself over that library: the time from its launch to an
// answered /health (the median of --starts launches, default 5) beside the same program's
// bare start and exit (--help), and its resident memory, also after it has then stood idle
// (--idle-seconds, default 300; 0 skips the wait); last, a fresh state and server in this
// process until /health answers. Prints figures only; asserts nothing about time.
//
//   list_latency [--rows-per-dir N] [--dirs N] [--iterations N] [--cold N] [--only TEXT]
//                [--idle-seconds N] [--keep DIR] [--starts N]
//
// --keep DIR builds the library in DIR once and keeps it: a later run with the same
// --rows-per-dir and --dirs lists it again without the build (a million rows take minutes).
#include "app/http_start.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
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

struct Query {
  std::string label;
  std::string target;  // after /api/images
  std::string where;   // the same filters as SQL, for the bare run (tags as ids)
  std::int64_t limit;
  std::int64_t offset;
};

void must(const Result<void>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::exit(1);
  }
}

void fill_directory(db::Connection& conn, int dir, int rows, std::mt19937& rng) {
  must(conn.exec("BEGIN"), "begin");
  auto img = conn.prepare(
      "INSERT INTO images (id, filename, original_filename, file_hash, width, height, file_size, "
      "rating, is_favorite, import_source, created_at, file_modified_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  auto file = conn.prepare(
      "INSERT INTO image_files (image_id, original_path, file_extension) VALUES (?1, ?2, 'png')");
  auto tag = conn.prepare("INSERT OR IGNORE INTO image_tags (image_id, tag_id) VALUES (?1, ?2)");
  if (!img || !file || !tag) std::exit(1);
  const char* ratings[] = {"pg", "pg13", "r", "x", "xxx"};
  for (int id = 1; id <= rows; ++id) {
    const std::string folder = fmt::format("/media/folder_{}", rng() % kFolders);
    const std::string stamp = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + rng() % 12,
                                          1 + rng() % 28, rng() % 24, rng() % 60);
    img->reset();
    img->bind_all(std::int64_t{id}, fmt::format("f{}", id), fmt::format("img_{}.png", id),
                  fmt::format("{:08x}{:08x}", dir, id), std::int64_t(500 + rng() % 3000),
                  std::int64_t(500 + rng() % 3000), std::int64_t(rng() % 10'000'000),
                  ratings[rng() % 5], std::int64_t(rng() % 10 == 0), folder, stamp, stamp);
    must(img->run(), "image");
    file->reset();
    file->bind_all(std::int64_t{id}, fmt::format("{}/img_{}.png", folder, id));
    must(file->run(), "file");
    for (int t = 0; t < 1 + static_cast<int>(rng() % 4); ++t) {
      tag->reset();
      tag->bind_all(std::int64_t{id}, std::int64_t(1 + rng() % kTags));
      must(tag->run(), "tag");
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
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int rows_per_dir = 10'000;
  int iterations = 50;
  int cold_runs = 5;
  std::string only;  // run only the queries whose label holds this text
  int idle_seconds = 300;
  std::string keep;  // a folder the library is kept in between runs
  int program_starts = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rows-per-dir") rows_per_dir = std::atoi(argv[i + 1]);
    if (a == "--dirs") kDirectories = std::atoi(argv[i + 1]);
    if (a == "--iterations") iterations = std::atoi(argv[i + 1]);
    if (a == "--cold") cold_runs = std::atoi(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
    if (a == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    if (a == "--keep") keep = argv[i + 1];
    if (a == "--starts") program_starts = std::max(1, std::atoi(argv[i + 1]));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());

  const fs::path data =
      keep.empty() ? fs::temp_directory_path() / fmt::format("varnica-list-bench-{}", getpid())
                   : fs::absolute(keep);
  // Written once the library is whole, so a run cut short is built again, not listed half-made.
  const fs::path built_mark = data / "list-bench-library";
  const std::string shape = fmt::format("{} {}\n", rows_per_dir, kDirectories);
  const bool reuse = [&] {
    if (keep.empty()) return false;
    std::ifstream in(built_mark);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == shape;
  }();
  if (!keep.empty() && !reuse) fs::remove_all(data);
  fs::create_directories(data);
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{2, 4});
  auto svp = std::make_shared<playback::SvpSnapshotStore>(
      playback::SvpSnapshotStore{data / "svp-snapshots"});
  auto state = app::new_app_state(data, 0, svp, *runtime);
  if (!state) {
    fmt::print(stderr, "state: {}\n", state.error().message);
    return 1;
  }
  db::Library& library = *(*state)->libraries.primary();

  const auto built = Steady::now();
  if (!reuse) {
    auto main = library.pool->get();
    if (!main) return 1;
    for (int t = 1; t <= kTags; ++t)
      (void)(*main)->execute("INSERT INTO tags (id, name) VALUES (?1, ?2)", std::int64_t{t},
                             fmt::format("tag_{}", t));
    for (int d = 1; d <= kDirectories; ++d)
      (void)(*main)->execute("INSERT INTO watch_directories (id, path, name) VALUES (?1, ?2, ?3)",
                             std::int64_t{d}, fmt::format("/media/d{}", d),
                             fmt::format("Dir {}", d));
  }
  std::mt19937 rng(42);
  for (int d = 1; d <= kDirectories && !reuse; ++d) {
    auto pool = library.directory_dbs.get_directory_pool(d);
    if (!pool) return 1;
    auto conn = (*pool)->get();
    if (!conn) return 1;
    fill_directory(**conn, d, rows_per_dir, rng);
    must((*conn)->exec("ANALYZE"), "analyze");
  }
  if (reuse) {
    fmt::print("kept library of {} rows in {} directories in {}\n", rows_per_dir * kDirectories,
               kDirectories, data.string());
  } else {
    fmt::print("built {} rows in {} directories in {:.1f} s\n", rows_per_dir * kDirectories,
               kDirectories, std::chrono::duration<double>(Steady::now() - built).count());
    if (!keep.empty()) std::ofstream(built_mark) << shape;
  }

  auto server = app::start_app_http_server(*state);
  if (!server) return 1;
  const std::string base = fmt::format("http://127.0.0.1:{}/api/images", (*server)->port());

  const std::string live(services::listing::kLiveImageCondition);
  const std::string tag_in = "i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ";
  const std::vector<Query> queries = {
      {"newest first", "?per_page=50", live, 50, 0},
      {"one tag", "?per_page=50&tags=tag_3", live + " AND " + tag_in + "3)", 50, 0},
      {"two tags and a rating", "?per_page=50&tags=tag_1,tag_2&rating=pg,r",
       live + " AND (i.rating IN ('pg','r') OR i.rating IS NULL) AND " + tag_in + "1) AND " +
           tag_in + "2)",
       50, 0},
      {"a folder", "?per_page=50&import_source=/media/folder_5",
       live + " AND i.import_source = '/media/folder_5'", 50, 0},
      {"deep page (page 100)", "?per_page=50&page=100", live, 5000, 0},
      {"deep page (page 1000)", "?per_page=50&page=1000", live, 50000, 0},
      {"file name search", "?per_page=50&filename=img_12",
       live + " AND i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE "
              "'%img_12%')",
       50, 0},
  };

  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  std::vector<db::PooledConnection> bare;
  for (int d = 1; d <= kDirectories; ++d) {
    auto pool = library.directory_dbs.get_directory_pool(d);
    auto conn = (*pool)->get();
    if (!conn) return 1;
    bare.push_back(std::move(*conn));
  }

  auto timed_get = [&](const std::string& url) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    const auto t0 = Steady::now();
    if (curl_easy_perform(curl) != CURLE_OK) std::exit(1);
    return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  };
  // A write to every directory database: what makes the next request of any shape cold.
  auto touch_all = [&] {
    for (auto& conn : bare)
      must(conn->exec("UPDATE images SET view_count = view_count + 1 WHERE id = 1"), "touch");
  };

  fmt::print("{:<24} {:>10} {:>10} {:>10} {:>10} {:>10} {:>7} {:>7}\n", "query", "cold p50",
             "warm p50", "warm p99", "sql p50", "limit", "cold/x", "p99/p50");
  for (const Query& q : queries) {
    if (q.label.find(only) == std::string::npos) continue;
    const std::string url = base + q.target;
    std::vector<double> cold_ms, http_ms, sql_ms;
    for (int i = 0; i < cold_runs; ++i) {
      touch_all();
      cold_ms.push_back(timed_get(url));
    }
    for (int i = 0; i < iterations + 3; ++i) {
      const double ms = timed_get(url);
      if (i >= 3) http_ms.push_back(ms);  // the first runs warm the caches
    }
    const std::string order(services::listing::order_by_clause("newest"));
    for (int i = 0; i < iterations + 3; ++i) {
      const auto t0 = Steady::now();
      for (auto& conn : bare) {
        auto count = conn->prepare("SELECT COUNT(*) FROM images i WHERE " + q.where);
        if (!count || !count->step()) return 1;
        auto page =
            conn->prepare("SELECT i.id, i.file_hash, i.file_modified_at FROM images i WHERE " +
                          q.where + " " + order + " LIMIT ?1 OFFSET ?2");
        if (!page) return 1;
        page->bind_all(q.limit, q.offset);
        while (true) {
          auto row = page->step();
          if (!row || !*row) break;
        }
      }
      const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
      if (i >= 3) sql_ms.push_back(ms);
    }
    const double cp50 = percentile(cold_ms, 0.5), hp50 = percentile(http_ms, 0.5);
    const double hp99 = percentile(http_ms, 0.99), sp50 = percentile(sql_ms, 0.5);
    // The aim for a cold request: within 1.5 times the bare SQL.
    fmt::print(
        "{:<24} {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>6.2f}x {:>6.2f}x\n",
        q.label, cp50, hp50, hp99, sp50, 1.5 * sp50, cp50 / sp50, hp99 / hp50);
  }
  bare.clear();
  (*server)->stop();
  server->reset();
  fmt::print("resident memory after the run: {:.0f} MB\n", resident_mb());
  state->reset();
  runtime.reset();

  // The program itself over the library just listed, in a process of its own: from launch
  // to an answered /health, then every query once, then its resident memory.
  {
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
    curl_easy_setopt(curl, CURLOPT_URL, (root + "/health").c_str());
    auto ms_since = [](Steady::time_point t0) {
      return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    };
    // The reference: the same program started and ended at once (--help), what any start
    // costs before the program's own work (the dynamic loader, static initialisers).
    std::vector<double> bare_ms, health_ms;
    std::string help = "--help";
    char* help_args[] = {path.data(), help.data(), nullptr};
    pid_t child = -1;
    for (int run = 0; run < program_starts; ++run) {
      const auto t0 = Steady::now();
      if (posix_spawn(&child, path.c_str(), &quiet, nullptr, help_args, env.data()) != 0) return 1;
      int status = 0;
      waitpid(child, &status, 0);
      bare_ms.push_back(ms_since(t0));
    }
    // Every start but the last is ended at once; the last lists the library.
    for (int run = 0; run < program_starts; ++run) {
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
      if (run + 1 == program_starts) break;
      kill(child, SIGTERM);
      int status = 0;
      waitpid(child, &status, 0);
    }
    fmt::print(
        "program: start to /health: p50 {:.1f} ms of {} starts; its bare start and exit "
        "(--help): p50 {:.1f} ms\n",
        percentile(health_ms, 0.5), program_starts, percentile(bare_ms, 0.5));
    for (const Query& q : queries) {
      for (int i = 0; i < 3; ++i) timed_get(root + "/api/images" + q.target);
    }
    fmt::print("program: resident memory after every query: {:.0f} MB\n",
               process_resident_mb(child));
    if (idle_seconds > 0) {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      fmt::print("program: resident memory after {} s idle: {:.0f} MB\n", idle_seconds,
                 process_resident_mb(child));
    }
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    posix_spawn_file_actions_destroy(&quiet);
  }

  // Start-up in this process: a fresh state and server until /health answers.
  {
    const auto t0 = Steady::now();
    Runtime again(RuntimeOptions{2, 4});
    auto fresh = app::new_app_state(data, 0, svp, again);
    if (!fresh) return 1;
    auto up = app::start_app_http_server(*fresh);
    if (!up) return 1;
    const std::string health = fmt::format("http://127.0.0.1:{}/health", (*up)->port());
    timed_get(health);
    fmt::print("start to /health: {:.1f} ms\n",
               std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    // Then every directory queried once more, the memory of a listing from a fresh start.
    timed_get(fmt::format("http://127.0.0.1:{}/api/images?per_page=50&page=100", (*up)->port()));
    fmt::print("resident memory after a fresh start and one deep page: {:.0f} MB\n", resident_mb());
    (*up)->stop();
  }
  curl_easy_cleanup(curl);
  if (keep.empty()) fs::remove_all(data);
  return 0;
}
