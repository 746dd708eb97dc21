/*
 * Builds a library by starting a server, adding two folders, importing generated pictures and
 * marking two of them over HTTP; for main storage it then runs the migration and deletes the
 * sources. The favourite and rating of each content are then kept by hash, and later checks list
 * the pictures again and compare by that hash, whatever their path or id. Waiting is done by
 * polling, and a restart replaces the server while the temporary folders stay.
 */
#include "routes/folder_storage/two_folder_library.hpp"

#include "app/startup_worker.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "services/events.hpp"
#include "services/importer/import.hpp"
#include "support/eventually.hpp"
#include "support/image_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace varnica::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The key is looked for as plain text, so it must not be the tail of an earlier parameter's name:
// "id" would match inside "directory_id=2". A missing key gives an empty string.
std::string query_param(const std::string& url, const std::string& key) {
  const auto at = url.find(key + "=");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 1;
  return url.substr(from, url.find('&', from) - from);
}

// The pictures of a listing answer by their file's path below `media` ("dir1/a.png").
std::map<std::string, json> by_path(const json& list, const fs::path& media) {
  std::map<std::string, json> out;
  for (const json& item : list.value("images", json::array())) {
    // Two items with one path leave one entry, which listed() notices because the map is then
    // smaller than the answer's total.
    out[fs::path(item.value("file_path", "")).lexically_relative(media).generic_string()] = item;
  }
  return out;
}

constexpr const char* kBusyTasks =
    "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')";

}  // namespace

std::string storage_name(Storage storage) {
  return storage == Storage::Own ? "own databases" : "main database";
}

// The server comes first because folders and imports go through its library. The marks are set
// before the migration, so it has to carry them over, and are read back after it. Shade 9 in both
// folders makes one content, and marks_ is keyed by content, so six files give 5 entries.
TwoFolderLibrary::TwoFolderLibrary(Storage storage, bool same_picture) : storage_(storage) {
  start_server();
  add_folder(1);
  add_folder(2);
  import(1, "a.png", 1);
  import(1, "b.png", 2);
  import(2, "c.png", 3);
  import(2, "d.png", 4);
  if (same_picture) {
    import(1, "s.png", 9);
    import(2, "s.png", 9);
  }
  const auto set = [&](const std::string& path, const std::string& change) {
    const json at = address(path);
    if (change == "favourite") {
      call("POST", image_route(at, "/favorite"));
    } else {
      call("PATCH", image_route(at, "/rating") + "&rating=" + change);
    }
  };
  set("dir1/a.png", "favourite");
  set("dir1/a.png", "x");
  set("dir2/c.png", "r");
  if (storage == Storage::Main) {
    migrate_copy();
    delete_sources();
  }
  remember_marks(same_picture ? 5 : 4);
}

TwoFolderLibrary::~TwoFolderLibrary() = default;

void TwoFolderLibrary::add_folder(std::int64_t id) {
  fs::create_directories(folder(id));
  // Recorded as the folder route records a new folder, whatever the library's others are.
  main_sql("INSERT INTO watch_directories (id, path, name, storage) VALUES (" +
           std::to_string(id) + ", '" + folder(id).string() + "', 'd" + std::to_string(id) +
           "', 'own')");
  ASSERT_TRUE(library().directory_dbs.create_directory_pool(id));
}

void TwoFolderLibrary::start_server() {
  AppTestServer::Options options;
  options.data_dir = data_.path();
  options.config_dir = config_.path();
  server_ = std::make_unique<AppTestServer>(options);
}

// Looked up afresh on each call, because restart() replaces the server whose state holds the
// library.
db::Library& TwoFolderLibrary::library() { return *server_->state().libraries.primary(); }
const std::string& TwoFolderLibrary::uuid() { return library().uuid; }

fs::path TwoFolderLibrary::folder(std::int64_t directory_id) const {
  return media_.path() / ("dir" + std::to_string(directory_id));
}

// The shade sets the red channel, 20 per step: 1 gives 20, 4 gives 80, 9 gives 180. Different
// shades make different contents and equal ones the same; 12 is the highest that stays within 255.
void TwoFolderLibrary::import(std::int64_t directory_id, const std::string& name, int shade) {
  const fs::path file = folder(directory_id) / name;
  write_solid_image(file, 40, 30, {20.0 * shade, 100, 60});
  auto outcome = services::importer::import_file(server_->state().events->library, library(),
                                                 file.string(), directory_id, false);
  ASSERT_TRUE(outcome && outcome->image_id) << (outcome ? name : outcome.error().text());
}

json TwoFolderLibrary::call(const std::string& method, const std::string& target, int status,
                            const std::string& body) {
  auto c = client();
  auto r = method == "POST"    ? c.post(target, body)
           : method == "PATCH" ? c.patch(target, body)
           : method == "GET"   ? c.get(target)
                               : c.request(method, target, body,
                                           body.empty() ? HeaderList{}
                                                        : HeaderList{{"content-type",
                                                                      "application/json"}});
  EXPECT_EQ(r.status, status) << method << " " << target << " " << r.body;
  auto parsed = json::parse(r.body, nullptr, false);
  return parsed.is_discarded() ? json(r.body) : parsed;
}

// No row, a NULL and a failed query all give an empty string; counts come back as text.
std::string TwoFolderLibrary::main_text(const std::string& sql) {
  auto conn = library().pool->get();
  EXPECT_TRUE(conn);
  if (!conn) return "";
  auto v = (*conn)->query_value<std::string>(sql);
  return v && *v ? **v : "";
}

void TwoFolderLibrary::main_sql(const std::string& sql) {
  auto conn = library().pool->get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec(sql)) << sql;
}

// The query is appended, so it has to begin with "&". One page of 100 is read: a longer listing
// would fail the comparison with the total, as would an answer without one, which reads as -1.
std::map<std::string, json> TwoFolderLibrary::listed(const std::string& query) {
  const json list = get("/api/images?per_page=100" + query);
  auto out = by_path(list, media_.path());
  EXPECT_EQ(list.value("total", -1), static_cast<int>(out.size())) << list.dump();
  return out;
}

bool TwoFolderLibrary::listing_becomes(
    const std::function<bool(const std::map<std::string, json>&)>& done) {
  // Asks the server directly instead of through listed(), whose expectations would fail the test
  // on an answer caught midway through a change.
  return eventually([&] {
    return done(by_path(client().get("/api/images?per_page=100").json(), media_.path()));
  });
}

std::string TwoFolderLibrary::file_hash_of(const json& item) {
  return query_param(item.value("url", ""), "file_hash");
}

json TwoFolderLibrary::address(const std::string& path) {
  const auto items = listed();
  const auto it = items.find(path);
  EXPECT_NE(it, items.end()) << path << " is not listed";
  return it == items.end() ? json{{"library_id", uuid()}, {"directory_id", 0}, {"image_id", 0}}
                           : address_of(it->second);
}

// A main-database item names no directory itself: the directory comes from its URLs.
json TwoFolderLibrary::address_of(const json& item) {
  const std::string url = item.value("url", "");
  return {{"library_id", item["library_id"]},
          {"directory_id", std::atoll(query_param(url, "directory_id").c_str())},
          {"image_id", item["id"]}};
}

std::string TwoFolderLibrary::place(const json& a) {
  return "directory_id=" + std::to_string(a["directory_id"].get<std::int64_t>()) +
         "&library_id=" + a["library_id"].get<std::string>();
}

// The result already has a query string, so further parameters are joined with "&", as the
// constructor does with "&rating=x".
std::string TwoFolderLibrary::image_route(const json& a, const std::string& tail) {
  return "/api/images/" + std::to_string(a["image_id"].get<std::int64_t>()) + tail + "?" +
         place(a);
}

void TwoFolderLibrary::start_worker() {
  const auto folders = main_text("SELECT COUNT(*) FROM watch_directories");
  // The start-up scans are the scan tasks after the last task already done (one queued
  // before may stand in for a folder's). Each folder in its own database is scanned; one in
  // the main database may be.
  const std::string scanned = storage_ == Storage::Own ? folders : "0";
  // The inner query runs here, before the worker starts, and its result goes into the text as a
  // number: if the last finished task is 7, tasks from 8 on count. Worked out at each poll it
  // would rise as scans finish, and the count would fall back.
  const std::string scans =
      "SELECT COUNT(DISTINCT json_extract(payload, '$.directory_id')) FROM task_queue WHERE "
      "task_type = 'scan_directory' AND id > " +
      main_text("SELECT COALESCE(MAX(id), 0) FROM task_queue WHERE status NOT IN ('pending', "
                "'processing')");
  boost::asio::co_spawn(server_->runtime().executor(),
                        app::run_startup_worker(server_->shared_state()), boost::asio::detached);
  // An idle queue alone proves little, since it is also idle before the worker has queued
  // anything; the watcher and the scan count show that the worker got that far. In main storage
  // the count needed is 0, so that condition always holds.
  const bool started = eventually([&] {
    auto watcher = server_->state().watcher.get();
    return watcher && std::to_string(watcher->watched_keys().size()) == folders &&
           std::atoll(main_text(scans).c_str()) >= std::atoll(scanned.c_str()) &&
           main_text(kBusyTasks) == "0";
  });
  ASSERT_TRUE(started) << "the watcher and the task queue did not start: "
                       << main_text("SELECT json_group_array(json_object('type', task_type, "
                                    "'status', status, 'error', error_message)) FROM task_queue");
}

bool TwoFolderLibrary::queue_idles() {
  return eventually([&] { return main_text(kBusyTasks) == "0"; });
}

void TwoFolderLibrary::restart() {
  // Destroyed first, because the assignment in start_server() builds the new server before it
  // drops the old one, and two would then share the data folder.
  server_.reset();
  start_server();
  start_worker();
}

void TwoFolderLibrary::migrate_copy() {
  auto c = client();
  ASSERT_EQ(c.post("/api/settings/migration/start", R"({"mode":"full"})").status, 200);
  json status;
  // A wait that runs out needs no check of its own: the status is then still "running" and fails
  // the assertion below.
  eventually([&] {
    status = get("/api/settings/migration/status");
    return status["status"] != "running";
  });
  ASSERT_EQ(status["status"], "completed") << status.dump();
}

void TwoFolderLibrary::delete_sources() {
  auto deleted = client().post("/api/settings/migration/delete-source", R"({"mode":"all"})");
  ASSERT_EQ(deleted.json()["success"], true) << deleted.body;
  ASSERT_TRUE(fs::is_empty(library().directory_dbs.directories_dir()));
  EXPECT_EQ(main_text("SELECT group_concat(id || ':' || COALESCE(storage, 'none')) FROM "
                      "watch_directories WHERE id IN (1, 2) ORDER BY id"),
            "1:main,2:main")
      << "the clean-up records the folders as kept in the main database";
  // Set last: a failed assertion above leaves it false, and expect_no_own_database() then checks
  // nothing.
  migrated_ = true;
}

void TwoFolderLibrary::remember_marks(std::size_t contents) {
  for (const auto& [path, item] : listed()) {
    marks_[file_hash_of(item)] = {item.value("is_favorite", false), item.value("rating", "")};
  }
  ASSERT_EQ(marks_.size(), contents);
}

void TwoFolderLibrary::expect_storage_kept() {
  expect_no_own_database();
  expect_marks_kept();
}

void TwoFolderLibrary::expect_no_own_database() {
  if (migrated_) {
    for (std::int64_t id : {1, 2}) {
      EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() /
                              (std::to_string(id) + ".db")))
          << "folder " << id << " kept in the main database has a database file";
    }
  }
}

void TwoFolderLibrary::expect_marks_kept() {
  for (const auto& [path, item] : listed()) {
    const auto mark = marks_.find(file_hash_of(item));
    // A content that was not there at the start, such as a later import, has no mark to compare.
    if (mark == marks_.end()) continue;
    EXPECT_EQ(item.value("is_favorite", false), mark->second.first) << path;
    EXPECT_EQ(item.value("rating", ""), mark->second.second) << path;
  }
}

}  // namespace varnica::test
