// Moving pictures between folders through the real program, in every pairing of the two stores
// and across two libraries: the record goes where the file goes. After each move the target
// lists the picture once with its favourite, tag and collection item, the source lists it no
// more, and neither a restart, nor a scan of both folders, nor a prune of the source changes
// that.
#include "support/program_session.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <set>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A watched folder as the API names it.
struct Folder {
  std::string library;  // "primary" or the second library's uuid
  std::int64_t id = 0;
  fs::path path;
};

class MoveProgram : public ::testing::Test, protected test::ProgramSession {
 protected:
  std::string query(const Folder& f) const {
    return "library_id=" + f.library + "&directory_id=" + std::to_string(f.id);
  }

  // The folder's pictures by file name; a name listed twice fails the test.
  std::map<std::string, json> listed(const Folder& f) {
    std::map<std::string, json> out;
    for (const json& item :
         get("/api/images?per_page=100&" + query(f)).value("images", json::array())) {
      const std::string name = fs::path(item.value("file_path", "")).filename().string();
      EXPECT_TRUE(out.emplace(name, item).second) << name << " listed twice in " << f.path;
    }
    return out;
  }

  std::int64_t image_count(const Folder& f) {
    const json listing = get("/api/directories?library_id=" + f.library);
    for (const json& d : listing["directories"]) {
      if (d["id"] == f.id) return d.value("image_count", std::int64_t{-1});
    }
    return -1;
  }

  Folder add_folder(const std::string& library, const std::string& name,
                    const std::vector<std::string>& files) {
    const fs::path path = media.path() / library.substr(0, 8) / name;
    fs::create_directories(path);
    json specs = json::array();
    for (const std::string& file : files)
      specs.push_back({{"path", (path / file).string()}, {"shade", shade++}});
    if (!specs.empty()) test::write_plain_pngs(specs, media.path());
    json body = {{"path", path.string()}, {"auto_tag", false}};
    if (library != "primary") body["library_id"] = library;
    const std::int64_t id = post("/api/directories", body).value("id", std::int64_t{0});
    Folder f{library, id, path};
    wait_until("the scan of " + name,
               [&] { return queue_idle() && listed(f).size() == files.size(); });
    return f;
  }

  test::TempDir media;
  test::TempDir second_root;
  int shade = 0;
};

TEST_F(MoveProgram, ThePictureGoesWhereItsFileGoesWithAllItHad) {
  start();
  const std::string second =
      post("/api/libraries",
           {{"path", second_root.path().string()}, {"name", "Second"}, {"create_new", true}})
          .value("uuid", "");
  ASSERT_FALSE(second.empty());
  // The start-up worker mounts it beside the server: a start has ended once it is mounted.
  const auto second_mounted = [&] {
    const json listing = get("/api/libraries");
    for (const auto& l : listing["libraries"]) {
      if (l.value("uuid", "") == second) return l.value("mounted", false);
    }
    return false;
  };

  // Sources hold the picture with marks ("rich") and one without ("plain"). The folders named
  // "main..." are added first and migrated into the main database, which takes every folder
  // database of the library; the others, added after, keep a database of their own.
  struct Case {
    std::string name, from, to;
  };
  const std::vector<Case> cases = {
      {"own to own", "own_a", "own_b"},
      {"own to main", "own_c", "main_d"},
      {"main to own", "main_e", "own_f"},
      {"main to main", "main_g", "main_h"},
      {"own to the second library", "own_i", "second_s"},
      {"the second library back to own", "second_s", "own_i"},
      {"main to the second library", "main_j", "second_s"},
      {"the second library back to main", "second_s", "main_j"},
  };
  std::map<std::string, Folder> folders;
  const std::set<std::string> sources = {"own_a", "own_c", "main_e", "main_g", "own_i", "main_j"};
  const auto add = [&](const std::string& library, const std::string& name) {
    std::vector<std::string> files;
    if (sources.contains(name)) {
      files = {name + "_rich.png", name + "_plain.png"};
    } else if (name.starts_with("main")) {
      files = {name + "_resident.png"};  // so the migration has rows to place there
    }
    folders[name] = add_folder(library, name, files);
  };
  std::vector<std::int64_t> to_migrate;
  for (const char* name : {"main_d", "main_e", "main_g", "main_h", "main_j"}) {
    add("primary", name);
    to_migrate.push_back(folders[name].id);
  }
  EXPECT_EQ(post("/api/settings/migration/start", {{"mode", "full"}}).value("success", false),
            true);
  wait_until("the migration ends",
             [&] { return get("/api/settings/migration/status")["status"] != "running"; });
  EXPECT_EQ(post("/api/settings/migration/delete-source", {{"mode", "full"}})["deleted"],
            to_migrate.size());
  for (const std::int64_t id : to_migrate) {
    EXPECT_FALSE(fs::exists(data.path() / "directories" / (std::to_string(id) + ".db"))) << id;
  }
  for (const char* name : {"own_a", "own_b", "own_c", "own_f", "own_i"}) add("primary", name);
  add(second, "second_s");

  // The marks: a favourite and a collection item through the API, a tag of its own per source
  // (written while the program is stopped, as a tagger would have left it).
  const std::int64_t collection =
      post("/api/collections", {{"name", "moved"}}).value("id", std::int64_t{0});
  std::map<std::string, std::int64_t> rich_ids;
  for (const auto& [name, f] : folders) {
    const auto items = listed(f);
    const auto rich = items.find(name + "_rich.png");
    if (rich == items.end()) continue;
    const std::int64_t id = rich->second["id"];
    rich_ids[name] = id;
    const json favourite = {
        {"is_favorite", true}, {"library_id", f.library}, {"directory_id", f.id}};
    EXPECT_EQ(client
                  .request("PATCH", "/api/images/" + std::to_string(id) + "/favorite",
                           favourite.dump(), {{"content-type", "application/json"}})
                  .status,
              200);
    EXPECT_EQ(
        client
            .request("PATCH", "/api/images/" + std::to_string(id) + "/rating?rating=r&" + query(f),
                     "", {})
            .status,
        200);
    post("/api/watch-history/" + std::to_string(id), {{"position", 12.5},
                                                      {"duration", 60.0},
                                                      {"library_id", f.library},
                                                      {"directory_id", f.id}});
    EXPECT_EQ(
        post("/api/collections/" + std::to_string(collection) + "/items",
             {{"items", {{{"library_id", f.library}, {"directory_id", f.id}, {"image_id", id}}}}})
            .value("added", 0),
        1);
  }
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait(), 0);
  {
    auto main = test::open_database(data.path() / "library.db");
    for (const auto& [name, id] : rich_ids) {
      const std::string tag = "tag_of_" + name;
      auto created = main.exec("INSERT INTO tags (name, post_count) VALUES ('" + tag + "', 1)");
      ASSERT_TRUE(created) << created.error().message;
      const std::string link = "INSERT INTO image_tags (image_id, tag_id, is_manual) SELECT " +
                               std::to_string(id) + ", id, 1 FROM tags WHERE name = '" + tag + "'";
      if (name.starts_with("main")) {
        auto linked = main.exec(link);
        ASSERT_TRUE(linked) << linked.error().message;
      } else {
        auto own = test::open_database(data.path() / "directories" /
                                       (std::to_string(folders[name].id) + ".db"));
        // The folder database has no tags table: the tag's id comes from the main database.
        const std::int64_t tag_id =
            test::query_int(main, "SELECT id FROM tags WHERE name = '" + tag + "'");
        auto linked = own.exec("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (" +
                               std::to_string(id) + ", " + std::to_string(tag_id) + ", 1)");
        ASSERT_TRUE(linked) << linked.error().message;
      }
    }
  }
  start();
  wait_until("start-up work ends", [&] { return queue_idle() && second_mounted(); });

  // Which source each picture came from, as it travels.
  std::map<std::string, std::string> origin_of;  // folder now holding a source's pictures
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Folder& from = folders[c.from];
    const Folder& to = folders[c.to];
    const std::string origin = origin_of.contains(c.from) ? origin_of[c.from] : c.from;
    const std::string rich = origin + "_rich.png", plain = origin + "_plain.png";
    const std::size_t resident = listed(to).size();
    const auto before = listed(from);
    ASSERT_EQ(before.count(rich) + before.count(plain), 2u);
    json items = json::array();
    for (const auto& name : {rich, plain}) {
      items.push_back({{"library_id", from.library},
                       {"directory_id", from.id},
                       {"image_id", before.at(name)["id"]}});
    }
    const json moved =
        post("/api/images/batch/move",
             {{"items", items}, {"target_library_id", to.library}, {"target_directory_id", to.id}});
    EXPECT_EQ(moved, (json{{"errors", json::array()}, {"moved", 2}, {"total_requested", 2}}));
    origin_of[c.to] = origin;

    const auto expect_in_target = [&](const std::string& when) {
      SCOPED_TRACE(when);
      const auto source = listed(from), target = listed(to);
      EXPECT_EQ(source.count(rich) + source.count(plain), 0u);
      ASSERT_EQ(target.count(rich) + target.count(plain), 2u);
      EXPECT_EQ(target.size(), resident + 2);
      // The watcher also hears the files leave and arrive, and counts the folders again.
      wait_until("both folders counted", [&] {
        return image_count(to) == static_cast<std::int64_t>(target.size()) &&
               image_count(from) == static_cast<std::int64_t>(source.size());
      });
      const json& r = target.at(rich);
      EXPECT_EQ(r["file_path"], (to.path / rich).string());
      EXPECT_TRUE(fs::exists(to.path / rich));
      EXPECT_TRUE(fs::exists(to.path / plain));
      EXPECT_EQ(r["is_favorite"], true);
      EXPECT_EQ(target.at(plain)["is_favorite"], false);
      EXPECT_EQ(r["rating"], "r");
      EXPECT_EQ(r["original_filename"], rich);
      EXPECT_EQ(get("/api/watch-history/" + r["id"].dump() + "?" + query(to))["playback_position"],
                12.5);
      EXPECT_NE(r["tags"].dump().find("tag_of_" + origin), std::string::npos) << r["tags"].dump();
      EXPECT_EQ(target.at(plain)["tags"], json::array());
      const json tag = get("/api/tags/tag_of_" + origin + "?library_id=" + to.library);
      EXPECT_EQ(tag["post_count"], 1);
      if (to.library != from.library) {
        EXPECT_EQ(get("/api/tags/tag_of_" + origin + "?library_id=" + from.library)["post_count"],
                  0);
      }
      // The collection item names the picture where it now is.
      int found = 0;
      const json read = get("/api/collections/" + std::to_string(collection) + "?per_page=100");
      for (const json& e : read["images"]) {
        if (e.value("file_hash", "") != r["file_hash"]) continue;
        ++found;
        EXPECT_EQ(e["id"], r["id"]) << e.dump();
        EXPECT_EQ(e["library_id"], r["library_id"]) << e.dump();
        EXPECT_EQ(e["directory_id"], to.id) << e.dump();
      }
      EXPECT_EQ(found, 1) << read.dump();
      // The cover is the first picture added, the first source's (by name).
      if (origin == rich_ids.begin()->first) {
        EXPECT_EQ(read["cover_library_id"], r["library_id"]);
        EXPECT_EQ(read["cover_directory_id"], to.id);
        EXPECT_EQ(read["cover_image_id"], r["id"]);
      }
    };
    expect_in_target("after the move");
    restart();
    wait_until("start-up work ends", [&] { return queue_idle() && second_mounted(); });
    expect_in_target("after a restart");
    for (const Folder* f : {&from, &to}) {
      post("/api/directories/" + std::to_string(f->id) + "/scan?library_id=" + f->library,
           json::object());
    }
    wait_until("the scans end", [&] { return queue_idle(); });
    expect_in_target("after a scan of both folders");
    const json pruned =
        post("/api/directories/" + std::to_string(from.id) + "/prune?library_id=" + from.library,
             json::object());
    EXPECT_EQ(pruned["moved"], 0) << pruned.dump();
    expect_in_target("after a prune of the source");
  }
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace
}  // namespace varnica
