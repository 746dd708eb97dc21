// What a LAN device may see of the watched folders, through the real server with a write
// token: no route that reads or changes one folder reaches a folder hidden from the LAN, and
// the task list shows it only the tasks of folders it may see. A second library reuses the
// folder id, visible there, so the check must name the folder by its library.
#include "app/state.hpp"
#include "db/library.hpp"
#include "support/app_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LanZone : public ::testing::Test {
 protected:
  void SetUp() override {
    hidden_ = media_.path() / "hidden";
    moved_ = media_.path() / "moved";
    fs::create_directories(hidden_);
    fs::create_directories(moved_);
    std::ofstream(hidden_ / "a.png") << "not really a picture";
    auto opened = db::create_library(second_root_.path(), "Second");
    ASSERT_TRUE(opened) << opened.error().message;
    second_ = *opened;
    server_.state().libraries.register_library(second_);
    exec(*server_.state().libraries.primary(),
         "INSERT INTO watch_directories (id, path, lan_visible) VALUES (1, '" + hidden_.string() +
             "', 0), (2, '" + moved_.string() + "', 1)");
    exec(*second_, "INSERT INTO watch_directories (id, path, lan_visible) VALUES (1, '" +
                       moved_.string() + "', 1)");

    ASSERT_EQ(http_.post("/api/users", json{{"username", "tablet"},
                                            {"password", "Secret123"},
                                            {"can_write", true}}
                                           .dump())
                  .status,
              200);
    const auto login =
        http_.post("/api/users/login", R"({"username":"tablet","password":"Secret123"})",
                   "application/json", {{AppTestServer::kTestPeerHeader, "192.168.1.30"}});
    ASSERT_EQ(login.status, 200) << login.body;
    lan_ = {{AppTestServer::kTestPeerHeader, "192.168.1.30"},
            {"authorization", "Bearer " + login.json()["token"].get<std::string>()}};
  }

  static void exec(db::Library& library, const std::string& sql) {
    auto conn = library.pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().exec(sql)) << sql;
  }
  static std::string text(db::Library& library, const std::string& sql) {
    auto conn = library.pool->get();
    return conn->get().query_value<std::string>(sql)->value_or("");
  }
  HttpResponse send(const std::string& method, const std::string& target,
                    const std::string& body) {
    if (method == "GET") return http_.get(target, lan_);
    if (method == "DELETE") return http_.del(target, lan_);
    if (method == "PATCH") return http_.patch(target, body, "application/json", lan_);
    return http_.post(target, body, "application/json", lan_);
  }

  TempDir media_;
  TempDir second_root_;
  fs::path hidden_;
  fs::path moved_;
  std::shared_ptr<db::Library> second_;
  AppTestServer server_{AppTestServer::with_peer_header()};
  HttpClient http_ = server_.client();
  HeaderList lan_;
};

TEST_F(LanZone, EveryRouteOfOneFolderAnswersAHiddenFolderAsUnknown) {
  const std::string moved_body = json{{"new_path", moved_.string()}}.dump();
  const struct {
    const char* method;
    const char* path;
    std::string body;
  } routes[] = {
      {"GET", "", ""},
      {"PATCH", "", R"({"lan_visible":true})"},
      {"DELETE", "", ""},
      {"POST", "/scan", "{}"},
      {"POST", "/verify", ""},
      {"POST", "/clean-deleted", ""},
      {"POST", "/repair", ""},
      {"POST", "/prune", "{}"},
      {"PATCH", "/path", moved_body},
      {"GET", "/comfyui-nodes", ""},
      {"PATCH", "/comfyui-config", R"({"metadata_format":"a1111"})"},
      {"POST", "/reextract-metadata", ""},
  };
  for (const auto& r : routes) {
    // The answer of an unknown folder too, but for removal, which answers that as done.
    for (const std::string id : {"1", "99"}) {
      if (id == "99" && std::string_view(r.method) == "DELETE") continue;
      const auto answer = send(r.method, "/api/directories/" + id + r.path, r.body);
      EXPECT_EQ(answer.status, 404) << r.method << " " << id << r.path << ": " << answer.body;
      EXPECT_EQ(answer.body, R"({"detail":"Directory not found"})") << r.method << r.path;
    }
  }
  // The bulk routes pass the hidden folder over as they do an unknown one.
  EXPECT_EQ(send("POST", "/api/directories/bulk-verify", R"({"directory_ids":[1]})")
                .json()["results"][0]["error"],
            "Not found: Directory not found");
  EXPECT_EQ(send("POST", "/api/directories/bulk-delete", R"({"directory_ids":[1]})").status, 200);

  // Nothing of the hidden folder changed: its row, its path, its switch, its file.
  auto& primary = *server_.state().libraries.primary();
  EXPECT_EQ(text(primary, "SELECT path || ' ' || lan_visible || ' ' || metadata_format FROM "
                          "watch_directories WHERE id = 1"),
            hidden_.string() + " 0 auto");
  EXPECT_TRUE(fs::exists(hidden_ / "a.png"));
  EXPECT_FALSE(fs::exists(hidden_ / "dumpster"));

  // The other library's folder 1 and this library's visible folder answer the LAN; the host
  // still sees the hidden one.
  EXPECT_EQ(send("GET", "/api/directories/1?library_id=" + second_->uuid, "").json()["path"],
            moved_.string());
  EXPECT_EQ(send("GET", "/api/directories/2/comfyui-nodes", "").status, 200);
  EXPECT_EQ(http_.get("/api/directories/1").json()["path"], hidden_.string());
}

// A parent folder is acted on through the children the client sees: a hidden child stays,
// linked and watched, and a parent with only hidden children is an unknown one.
TEST_F(LanZone, RemovingAParentTouchesOnlyTheChildrenTheClientSees) {
  auto& primary = *server_.state().libraries.primary();
  exec(primary, "UPDATE watch_directories SET parent_path = '/p'");
  exec(primary, "INSERT INTO watch_directories (id, path, parent_path, lan_visible) VALUES "
                "(3, '/only/hidden', '/q', 0)");
  auto remove = [&](const std::string& body) {
    HeaderList headers = lan_;
    headers.emplace_back("content-type", "application/json");
    const auto r = http_.request("DELETE", "/api/directories/parents", body, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    const json answer = r.json();
    return std::pair{answer["cleared"].get<int>(), answer["removed"].get<int>()};
  };
  EXPECT_EQ(remove(R"({"path":"/q"})"), (std::pair{0, 0}));
  EXPECT_EQ(remove(R"({"path":"/q","remove_children":true})"), (std::pair{0, 0}));
  EXPECT_EQ(remove(R"({"path":"/p"})"), (std::pair{1, 0}));
  exec(primary, "UPDATE watch_directories SET parent_path = '/p' WHERE id = 2");
  EXPECT_EQ(remove(R"({"path":"/p","remove_children":true})"), (std::pair{0, 1}));
  EXPECT_EQ(text(primary, "SELECT group_concat(id || ':' || parent_path, ',') FROM "
                          "(SELECT * FROM watch_directories ORDER BY id)"),
            "1:/p,3:/q");
}

TEST_F(LanZone, TheTaskListShowsOnlyTasksOfFoldersTheClientMaySee) {
  const std::string second = second_->uuid;
  const auto& primary_uuid = server_.state().libraries.primary()->uuid;
  // 1: hidden folder (no library_id), 2: hidden by its uuid, 3: hidden by "primary",
  // 4: visible folder 2, 5: the second library's visible folder 1, 6: names no folder,
  // 7: a payload that is not JSON.
  exec(*server_.state().libraries.primary(),
       "INSERT INTO task_queue (id, task_type, payload, status) VALUES "
       "(1, 'scan_directory', '{\"directory_id\":1,\"directory_path\":\"" + hidden_.string() +
           "\"}', 'pending'), "
           "(2, 'tag', '{\"directory_id\":1,\"image_id\":3,\"library_id\":\"" + primary_uuid +
           "\"}', 'pending'), "
           "(3, 'tag', '{\"directory_id\":1,\"image_id\":4,\"library_id\":\"primary\"}', "
           "'failed'), "
           "(4, 'tag', '{\"directory_id\":2,\"image_id\":5}', 'pending'), "
           "(5, 'scan_directory', '{\"directory_id\":1,\"library_id\":\"" + second +
           "\"}', 'pending'), "
           "(6, 'upload', '{\"image_id\":8}', 'pending'), "
           "(7, 'tag', 'not json', 'pending')");
  auto ids_of = [](const HttpResponse& r) {
    const json page = r.json();
    std::vector<std::int64_t> ids;
    for (const auto& t : page["tasks"]) ids.push_back(t["id"].get<std::int64_t>());
    std::sort(ids.begin(), ids.end());
    return std::pair{ids, page["total"].get<std::int64_t>()};
  };
  using Page = std::pair<std::vector<std::int64_t>, std::int64_t>;
  EXPECT_EQ(ids_of(http_.get("/api/library/queue/tasks", lan_)), (Page{{4, 5}, 2}));
  EXPECT_EQ(ids_of(http_.get("/api/library/queue/tasks?task_type=tag&status=pending", lan_)),
            (Page{{4}, 1}));
  EXPECT_EQ(ids_of(http_.get("/api/library/queue/tasks")), (Page{{1, 2, 3, 4, 5, 6, 7}, 7}));

  // With the family lock on, the host too sees only the family-safe folders' tasks.
  exec(*server_.state().libraries.primary(),
       "UPDATE watch_directories SET family_safe = 0 WHERE id = 2");
  server_.state().family_mode_locked.store(true);
  EXPECT_EQ(ids_of(http_.get("/api/library/queue/tasks")), (Page{{1, 2, 3, 5}, 4}));
}

// The queue summary, tag-untagged and a folder's queue clean-up keep to what the client may
// see, for a LAN device and for the host under the family lock alike: a hidden folder answers
// as an unknown one, and the summary counts only the tasks the task list would show.
TEST_F(LanZone, QueueSummaryAndFolderQueueRoutesAnswerAHiddenFolderAsUnknown) {
  auto& primary = *server_.state().libraries.primary();
  exec(primary, "UPDATE watch_directories SET family_safe = (id = 2)");
  {
    auto pool = primary.directory_dbs.create_directory_pool(1);
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->get().exec("INSERT INTO images (id, filename, file_hash) VALUES (7, 'a.png', 'h7');"
                         "INSERT INTO image_files (image_id, original_path) VALUES (7, '" +
                         (hidden_ / "a.png").string() + "')"));
  }
  exec(primary,
       "INSERT INTO task_queue (id, task_type, payload, status, error_message, completed_at) "
       "VALUES (1, 'tag', '{\"directory_id\":1,\"image_id\":3}', 'pending', NULL, NULL), "
       "(2, 'tag', '{\"directory_id\":1,\"image_id\":4,\"library_id\":\"primary\"}', "
       "'pending', NULL, NULL), "
       "(3, 'scan_directory', '{\"directory_id\":1}', 'failed', 'Directory does not exist: " +
           hidden_.string() +
           "', datetime('now')), "
           "(4, 'tag', '{\"directory_id\":2,\"image_id\":5}', 'pending', NULL, NULL), "
           "(5, 'scan_directory', '{\"directory_id\":2}', 'failed', 'boom', datetime('now')), "
           "(6, 'verify_files', '{}', 'pending', NULL, NULL)");
  const json seen = {
      {"by_status", {{"failed", 1}, {"pending", 1}}},
      {"pending_by_type", {{"tag", 1}}},
      {"recent_failures",
       {{{"attempts", 0}, {"error", "boom"}, {"id", 5}, {"type", "scan_directory"}}}}};

  const auto count_tasks = [&] { return text(primary, "SELECT COUNT(*) FROM task_queue"); };
  const HeaderList host;
  for (const bool lan : {true, false}) {
    SCOPED_TRACE(lan ? "LAN device" : "host under the family lock");
    server_.state().family_mode_locked.store(!lan);
    const HeaderList& who = lan ? lan_ : host;
    const auto answer = [&](const std::string& method, const std::string& target) {
      const auto r = method == "GET"      ? http_.get(target, who)
                     : method == "DELETE" ? http_.del(target, who)
                                          : http_.post(target, "", "application/json", who);
      EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
      return r.json();
    };
    EXPECT_EQ(answer("GET", "/api/library/queue"), seen);
    for (const std::string id : {"1", "99"}) {
      EXPECT_EQ(answer("POST", "/api/library/tag-untagged?directory_id=" + id),
                json({{"queued", 0}}));
      EXPECT_EQ(answer("DELETE", "/api/library/queue/pending/directory/" + id),
                json({{"cleared", 0}}));
    }
    EXPECT_EQ(answer("POST", "/api/library/tag-untagged"), json({{"queued", 0}}));
    EXPECT_EQ(count_tasks(), "6");
  }

  // The host with the lock off sees and acts on the hidden folder.
  server_.state().family_mode_locked.store(false);
  const json all = http_.get("/api/library/queue").json();
  EXPECT_EQ(all["by_status"], json({{"failed", 2}, {"pending", 4}}));
  EXPECT_EQ(all["recent_failures"].size(), 2u);
  EXPECT_EQ(http_.post("/api/library/tag-untagged?directory_id=1", "").json(),
            json({{"queued", 1}}));
  EXPECT_EQ(http_.del("/api/library/queue/pending/directory/1").json(), json({{"cleared", 3}}));
}

}  // namespace
}  // namespace varnica::test
