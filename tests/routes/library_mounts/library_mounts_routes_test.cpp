// The /api/libraries routes through the real server: libraries created and opened in
// temporary folders, registered, listed, unmounted, mounted again and removed.
#include "app/state.hpp"
#include "support/app_test_server.hpp"
#include "support/library_sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::library_mounts {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets a fresh server and a fresh temporary folder, so the primary library is the sole
// entry at the start and tests can address the listing by index. The helpers stack: `call` sends,
// `ok` and `refused` check its answer, `add` and `listed` go through `ok`.
class LibrariesRoutes : public ::testing::Test {
 protected:
  db::Library& primary() { return *server_.state().libraries.primary(); }

  test::HttpResponse call(const std::string& method, const std::string& target,
                          const json& body = nullptr) {
    // A null body is sent as empty text, not as the word null, while `json::object()` is sent as
    // {}.
    const std::string text = body.is_null() ? "" : body.dump();
    return server_.client().request(method, target, text,
                                    {{"content-type", "application/json"}});
  }
  json ok(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << r.body;
    // The failed status check does not stop the test. The raw body comes back as a JSON string,
    // and looking up a key in a string throws, so a caller that reads a field cannot go on with a
    // made-up value.
    return r.status == 200 ? r.json() : json(r.body);
  }
  void refused(const std::string& method, const std::string& target, const json& body,
               int status, const std::string& detail) {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << " " << r.body;
    // The whole body is compared, so an extra key beside `detail` fails too.
    EXPECT_EQ(r.json(), json({{"detail", detail}})) << method << " " << target;
  }
  json add(const fs::path& path, const std::string& name, bool create_new,
           json extra = json::object()) {
    // These three fields overwrite the same keys in `extra`, which is for optional ones such as
    // `auto_mount`.
    extra["path"] = path.string();
    extra["name"] = name;
    extra["create_new"] = create_new;
    return ok("POST", "/api/libraries", extra);
  }
  json listed() { return ok("GET", "/api/libraries")["libraries"]; }
  // The types and library ids of the library events `events` received so far.
  static std::vector<std::pair<std::string, std::string>> library_events(
      services::Subscription& events) {
    std::vector<std::pair<std::string, std::string>> seen;
    // Takes what has already arrived, without waiting, and uses it up: a second call returns only
    // later events. Order of arrival is kept, so callers can check the sequence.
    for (auto r = events.try_receive(); r.kind == services::Subscription::Received::Kind::Message;
         r = events.try_receive()) {
      const json e = json::parse(*r.text);
      if (e["data"].contains("library_id")) seen.emplace_back(e["type"], e["data"]["library_id"]);
    }
    return seen;
  }

  test::AppTestServer server_;
  test::TempDir folders_;
};

TEST_F(LibrariesRoutes, PrimaryLibraryAloneAndUnderBothNames) {
  const json list = listed();
  ASSERT_EQ(list.size(), 1u);
  const json& entry = list[0];
  // Comparing the whole object also proves that the primary's entry has no `created_at` or
  // `last_mounted_at`, which registered libraries do have.
  EXPECT_EQ(entry, json({{"accessible", true},
                         {"auto_mount", true},
                         {"is_primary", true},
                         {"mounted", true},
                         {"name", "Local Library"},
                         {"path", primary().root.string()},
                         {"stats", {{"directories", 0}, {"tags", 0}, {"total_images", 0}}},
                         {"uuid", primary().uuid}}));
  EXPECT_EQ(ok("GET", "/api/libraries/primary"), entry);
  EXPECT_EQ(ok("GET", "/api/libraries/" + primary().uuid), entry);
  // The alias is case-sensitive: `Primary` is looked up like any unknown id.
  refused("GET", "/api/libraries/Primary", nullptr, 404, "Library 'Primary' not found");
  refused("POST", "/api/libraries/primary/unmount", nullptr, 400,
          "Cannot unmount the primary library");
  // An empty object is a valid change for a registered library, as the next test shows, so this
  // 400 comes from the library being the primary.
  refused("PATCH", "/api/libraries/primary", json::object(), 400,
          "Cannot modify the primary library via this endpoint");
  refused("DELETE", "/api/libraries/" + primary().uuid, nullptr, 400,
          "Cannot remove the primary library");
  EXPECT_EQ(ok("POST", "/api/libraries/primary/mount"),
            json({{"message", "Library is already mounted"}, {"mounted", true}}));
}

TEST_F(LibrariesRoutes, CreateListUnmountMountAndRemove) {
  // Neither parent folder exists yet, so creating the library has to make the whole chain.
  const fs::path second = folders_.path() / "deep" / "er" / "second";
  const json created = add(second, "Second", true);
  EXPECT_EQ(created["message"], "Library created and mounted");
  EXPECT_EQ(created["mounted"], true);
  EXPECT_TRUE(fs::is_regular_file(second / "library.db"));
  EXPECT_TRUE(fs::is_directory(second / "thumbnails"));
  EXPECT_TRUE(fs::is_directory(second / "directories"));
  const std::string uuid = created["uuid"];
  auto library = server_.state().libraries.get_library(uuid);
  ASSERT_TRUE(library);
  // The counts come from these rows alone: two directories, one tag, and 4 + 3 = 7 images summed
  // from `image_count`, with no image rows or real folders behind them.
  test::main_exec(*library,
                  "INSERT INTO watch_directories (path, image_count) VALUES ('/x', 4), ('/y', 3);"
                  "INSERT INTO tags (name) VALUES ('cat');");

  json entry = listed()[1];
  EXPECT_EQ(entry["uuid"], uuid);
  EXPECT_EQ(entry["is_primary"], false);
  EXPECT_EQ(entry["mounted"], true);
  EXPECT_EQ(entry["accessible"], true);
  EXPECT_EQ(entry["auto_mount"], true);
  EXPECT_TRUE(entry["last_mounted_at"].is_string());
  EXPECT_TRUE(entry["created_at"].is_string());
  EXPECT_EQ(entry["stats"], json({{"directories", 2}, {"tags", 1}, {"total_images", 7}}));
  // `mount_order` is a column of the registration table but is not part of the answer.
  EXPECT_EQ(entry.count("mount_order"), 0u);
  EXPECT_EQ(ok("GET", "/api/libraries/" + uuid), entry);

  // Open galleries hear of each change: its library's pictures went or came back.
  auto events = server_.state().events->library.subscribe();
  const json unmounted = {{"message", "Library unmounted"}, {"mounted", false}, {"was_mounted", true}};
  EXPECT_EQ(ok("POST", "/api/libraries/" + uuid + "/unmount"), unmounted);
  // Unmounting twice is no error; only `was_mounted` tells the two answers apart.
  EXPECT_EQ(ok("POST", "/api/libraries/" + uuid + "/unmount"),
            json({{"message", "Library was not mounted"}, {"mounted", false}, {"was_mounted", false}}));
  entry = listed()[1];
  EXPECT_EQ(entry["mounted"], false);
  // An unmounted library stays listed, with null instead of zeros for its counts.
  EXPECT_EQ(entry["stats"], nullptr);
  EXPECT_FALSE(server_.state().libraries.get_library(uuid));

  EXPECT_EQ(ok("POST", "/api/libraries/" + uuid + "/mount"),
            json({{"message", "Library 'Second' mounted"}, {"mounted", true}}));
  EXPECT_EQ(ok("POST", "/api/libraries/" + uuid + "/mount")["message"], "Library is already mounted");
  using Seen = std::vector<std::pair<std::string, std::string>>;
  // The subscription began after the creation, so that is not seen. Four requests give two events:
  // the repeated unmount and the repeated mount changed nothing and published nothing.
  EXPECT_EQ(library_events(events), (Seen{{"library_unmounted", uuid}, {"library_mounted", uuid}}));
  EXPECT_EQ(listed()[1]["stats"]["total_images"], 7);

  EXPECT_EQ(ok("PATCH", "/api/libraries/" + uuid, json::object()),
            json({{"updated", true}, {"uuid", uuid}}));
  ok("PATCH", "/api/libraries/" + uuid, {{"name", "Renamed"}, {"auto_mount", false}});
  // Registrations are rows in the primary library's main database, hence the query there.
  EXPECT_EQ(test::main_int(primary(), "SELECT COUNT(*) FROM mounted_libraries WHERE name = "
                                      "'Renamed' AND auto_mount = 0"),
            1);
  // Turning `auto_mount` off leaves a mounted library mounted.
  EXPECT_EQ(listed()[1]["mounted"], true);
  refused("PATCH", "/api/libraries/nope", {{"name", "x"}}, 404, "Library 'nope' not found");

  // The library is still mounted here; removal unmounts it without a separate request.
  EXPECT_EQ(ok("DELETE", "/api/libraries/" + uuid),
            json({{"message", "Library unregistered and unmounted"}, {"removed", true}, {"uuid", uuid}}));
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_FALSE(server_.state().libraries.get_library(uuid));
  // Removal drops the registration and leaves the files, which the registration below depends on.
  EXPECT_TRUE(fs::is_regular_file(second / "library.db"));
  refused("DELETE", "/api/libraries/" + uuid, nullptr, 404, "Library '" + uuid + "' not found");
  refused("POST", "/api/libraries/" + uuid + "/mount", nullptr, 404,
          "Library '" + uuid + "' not registered");

  // Registered again from its folder, it keeps its uuid.
  const json again = add(second, "Second", false, {{"auto_mount", false}});
  // The old row is gone, so the uuid can only have come from the folder.
  EXPECT_EQ(again["uuid"], uuid);
  EXPECT_EQ(again["message"], "Library registered and mounted");
}

TEST_F(LibrariesRoutes, RegistrationRefusals) {
  const fs::path empty = folders_.path() / "empty";
  fs::create_directories(empty);
  // `create_new` is left out, which counts as false: an existing database is required.
  refused("POST", "/api/libraries", {{"path", empty.string()}, {"name", "E"}}, 400,
          "No library.db found at: " + empty.string());
  EXPECT_FALSE(fs::exists(empty / "thumbnails"));
  const std::string absent = (folders_.path() / "absent").string();
  refused("POST", "/api/libraries", {{"path", absent}, {"name", "A"}}, 400,
          "Path does not exist: " + absent);
  // The explicit lengths keep the zero byte: 6 for the path, 21 + 6 = 27 for the message. Cut at
  // that byte, the path would be /tmp, which normally exists, and the refusal would be a different
  // one.
  refused("POST", "/api/libraries", {{"path", std::string("/tmp\0x", 6)}, {"name", "A"}}, 400,
          std::string("Path does not exist: /tmp\0x", 27));

  const fs::path one = folders_.path() / "one";
  const std::string uuid = add(one, "One", true)["uuid"];
  // The same folder spelled differently is still recognised, by the uuid it holds.
  refused("POST", "/api/libraries", {{"path", one.string() + "//./"}, {"name", "Again"}}, 400,
          "Library with UUID '" + uuid + "' is already registered");

  const std::string primary_root = primary().root.string();
  refused("POST", "/api/libraries", {{"path", primary_root + "/./"}, {"name", "P"}}, 400,
          "Cannot register the primary library as an auxiliary library");
  // A copy of the primary folder carries the primary's uuid.
  const fs::path copy = folders_.path() / "copy";
  fs::create_directories(copy);
  // The settings file alone is enough to carry the uuid, and `create_new` does not get past the
  // check.
  fs::copy_file(primary().root / "settings.json", copy / "settings.json");
  refused("POST", "/api/libraries", {{"path", copy.string()}, {"name", "C"}, {"create_new", true}},
          400, "Cannot register the primary library as an auxiliary library");
  // The one row is One's; no refused request left a row behind.
  EXPECT_EQ(test::main_int(primary(), "SELECT COUNT(*) FROM mounted_libraries"), 1);

  // Mount orders: the highest number is given again once its row is gone.
  const std::string two = add(folders_.path() / "two", "Two", true)["uuid"];
  ok("DELETE", "/api/libraries/" + two);
  add(folders_.path() / "three", "Three", true);
  // Two was deleted, so Three gets 2; a counter that only went up would give 3.
  EXPECT_EQ(test::main_int(primary(), "SELECT mount_order FROM mounted_libraries WHERE name = 'Three'"),
            2);

  // A library whose database went away cannot be mounted and stays unmounted.
  ok("POST", "/api/libraries/" + uuid + "/unmount");
  fs::remove(one / "library.db");
  // A directory in the file's place keeps the path present but impossible to open as a database.
  fs::create_directories(one / "library.db");
  refused("POST", "/api/libraries/" + uuid + "/mount", nullptr, 400,
          "Library database is unavailable at: " + one.string());
  EXPECT_FALSE(server_.state().libraries.is_library_open(uuid));
  // `accessible` stays true although the mount failed, so it does not promise a usable database;
  // it turns false once the folder is gone.
  EXPECT_EQ(listed()[1]["accessible"], true);
  fs::remove_all(one);
  EXPECT_EQ(listed()[1]["accessible"], false);
}

}  // namespace
}  // namespace varnica::routes::library_mounts
