// Deleting the sources of a migration through the real server, over real files imported by the
// real importer: what users did to their pictures between the copy and the deletion is kept,
// also on content that several folders share, waiting tasks, collections and shares follow
// the pictures to their new ids, a folder whose values cannot be reconciled is refused by
// name, and a folder's record alone says where the listing reads it from.
#include "db/folder_storage.hpp"
#include "platform/process.hpp"
#include "routes/images/imported_library_fixture.hpp"
#include "services/task_queue/tag_task.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace varnica::routes::migration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SourceDeletion : public test::ImportedLibraryTest {
 protected:
  void SetUp() override {
    one_ = add_directory(1);
    two_ = add_directory(2);
    main_sql("INSERT INTO tags (id, name, category) VALUES (10, 'cat', 'general')");
  }

  // A picture of its own content in the folder, imported; its id in the folder's database.
  std::int64_t picture(std::int64_t dir, const std::string& name) {
    const fs::path file = (dir == 1 ? one_ : two_) / name;
    test::write_solid_image(file, 40, 30, {3.0 * ++shade_, 90, 0});
    return import(dir, file);
  }

  // One content in both folders, imported into each: its ids in the folders' databases.
  std::pair<std::int64_t, std::int64_t> same_picture(const std::string& name) {
    test::write_solid_image(one_ / name, 40, 30, {10, 20, 30});
    fs::copy_file(one_ / name, two_ / name);
    return {import(1, one_ / name), import(2, two_ / name)};
  }

  // A video of its own length in the folder, made by FFmpeg and imported; its id there.
  std::int64_t video(std::int64_t dir, const std::string& name, int seconds) {
    const fs::path file = (dir == 1 ? one_ : two_) / name;
    auto made = platform::run_process(
        "ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                   "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds), "-pix_fmt",
                   "yuv420p", file.string()});
    EXPECT_TRUE(made && made->succeeded()) << (made ? made->stderr_bytes : made.error().message);
    return import(dir, file);
  }

  // Copies every folder into the main database, leaving the sources.
  void copy_folders() {
    ASSERT_EQ(server_.client().post("/api/settings/migration/start", R"({"mode":"full"})").status,
              200);
    json status;
    for (int i = 0; i < 1000; ++i) {
      status = get("/api/settings/migration/status");
      if (status["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status["status"], "completed") << status.dump();
  }
  json delete_sources() {
    return call("POST", "/api/settings/migration/delete-source", 200, R"({"mode":"all"})");
  }
  json verify() { return call("POST", "/api/settings/migration/verify"); }

  db::FolderStorage storage(std::int64_t dir) {
    auto conn = library().pool->get();
    EXPECT_TRUE(conn);
    auto read = db::read_folder_storage(**conn, library().directory_dbs.directories_dir(), dir);
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : db::FolderStorage::OwnDatabase;
  }
  bool has_database(std::int64_t dir) {
    return fs::exists(library().directory_dbs.directories_dir() / (std::to_string(dir) + ".db"));
  }

  // The listed pictures by file name.
  std::map<std::string, json> listed(const std::string& query = "") {
    std::map<std::string, json> out;
    const json list = get("/api/images?per_page=50" + query);
    for (const json& item : list["images"]) {
      if (item["library_id"] == library().uuid) out[item["original_filename"]] = item;
    }
    return out;
  }
  // What a listed picture shows of the values users change.
  static json shown(const json& item) {
    return {
        {"rating", item["rating"]}, {"is_favorite", item["is_favorite"]}, {"tags", item["tags"]}};
  }
  std::map<std::string, json> shown_pictures() {
    std::map<std::string, json> out;
    for (const auto& [name, item] : listed()) out[name] = shown(item);
    return out;
  }

  // The main database's id of the picture with this file name.
  std::int64_t main_id(const std::string& original_filename) {
    return main_int("SELECT id FROM images WHERE original_filename = '" + original_filename + "'");
  }
  std::string source_filename(std::int64_t dir, std::int64_t id) {
    return dir_text(dir, "SELECT filename FROM images WHERE id = " + std::to_string(id));
  }

  static std::string at(std::int64_t dir, std::int64_t id) {
    return "/api/images/" + std::to_string(id) + "?directory_id=" + std::to_string(dir) +
           "&library_id=primary";
  }
  static std::string at(std::int64_t dir, std::int64_t id, const std::string& action) {
    return "/api/images/" + std::to_string(id) + "/" + action +
           "?directory_id=" + std::to_string(dir) + "&library_id=primary";
  }

  // A second library whose folder 2 holds a picture with id `id`, as the primary's folder 2
  // does in its own database.
  std::shared_ptr<db::Library> other_library(std::int64_t id) {
    const auto root = server_.data_dir() / "other-library";
    fs::create_directories(root);
    auto other = db::create_library(root, "Other");
    EXPECT_TRUE(other);
    auto main = (*other)->pool->get();
    EXPECT_TRUE(
        (*main)->exec("INSERT INTO watch_directories (id, path, name) VALUES "
                      "(2, '/other/two', 'o2')"));
    auto conn = (*(*other)->directory_dbs.create_directory_pool(2))->get();
    const std::string i = std::to_string(id);
    EXPECT_TRUE((*conn)->exec(
        "INSERT INTO images (id, filename, original_filename, file_hash) VALUES (" + i +
        ", 'o.png', 'o.png', 'other-hash');"
        "INSERT INTO image_files (image_id, original_path) VALUES (" +
        i + ", '/other/two/o.png')"));
    server_.state().libraries.register_library(*other);
    return *other;
  }

  fs::path one_, two_;
  int shade_ = 0;
};

TEST_F(SourceDeletion, WhatUsersDidAfterTheCopyIsKeptAndTasksFollowTheirPictures) {
  const std::int64_t a = picture(1, "a.png"), b = picture(1, "b.png");
  const std::int64_t c = picture(2, "c.png"), d = picture(2, "d.png"), e = picture(2, "e.png");
  const auto other = other_library(d);
  // Collected before the copy: a picture that stays, and one that will be deleted.
  const json made = call("POST", "/api/collections", 200, R"({"name":"kept"})");
  const std::string collection =
      "/api/collections/" + std::to_string(made["id"].get<std::int64_t>());
  const auto item = [](const std::string& library_id, std::int64_t dir, std::int64_t id) {
    return json{{"library_id", library_id}, {"directory_id", dir}, {"image_id", id}};
  };
  call("POST", collection + "/items", 200,
       json{{"items", {item("primary", 2, c), item("primary", 2, e), item(other->uuid, 2, d)}}}
           .dump());

  copy_folders();
  // Until its source is deleted a folder keeps its own database: each picture is listed once,
  // from there, and what users do lands there.
  EXPECT_EQ(storage(1), db::FolderStorage::OwnDatabase);
  EXPECT_EQ(storage(2), db::FolderStorage::OwnDatabase);
  EXPECT_EQ(listed().size(), 5u);
  EXPECT_EQ(listed()["a.png"]["directory_id"], 1);
  EXPECT_EQ(call("PATCH", at(1, a, "rating") + "&rating=x")["rating"], "x");
  EXPECT_EQ(call("POST", at(2, c, "favorite"))["is_favorite"], true);
  EXPECT_EQ(call("POST", "/api/images/" + std::to_string(b) + "/curation-discard", 200,
                 R"({"directory_id":1})")["moved_files"],
            1);
  EXPECT_EQ(call("DELETE", at(2, e) + "&delete_file=true")["deleted"], true);
  const std::int64_t f = picture(2, "f.png");  // imported after the copy
  // What tasks write: ages, generation metadata, a manual tag.
  dir_sql(2, "UPDATE images SET num_faces = 2, prompt = 'a fern' WHERE id = " + std::to_string(d) +
                 "; INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (" +
                 std::to_string(d) + ", 10, 1)");
  EXPECT_EQ(listed("&rating=x").count("a.png"), 1u);
  const auto before = shown_pictures();
  EXPECT_EQ(before.count("e.png"), 0u);
  EXPECT_EQ(before.count("f.png"), 1u);

  // Tasks queued now name the pictures by their ids in the folder's database; one of them of
  // the other library, whose folder and picture ids are the same.
  EXPECT_EQ(call("POST", "/api/images/batch/retag", 200,
                 json{{"items", {item("primary", 2, d)}}}.dump())["queued"],
            1);
  main_sql(
      "INSERT INTO task_queue (task_type, payload, status) VALUES "
      "('age_detect', '{\"directory_id\":2,\"image_id\":" +
      std::to_string(d) + "}', 'pending'), ('age_detect', '{\"directory_id\":2,\"image_id\":" +
      std::to_string(d) + ",\"library_id\":\"" + other->uuid +
      "\"}', 'pending'), ('age_detect', '{\"directory_id\":2,\"image_id\":" + std::to_string(e) +
      ",\"library_id\":\"primary\"}', 'pending')");

  // The verification names what differs, not only the counts.
  {
    const json v = verify();
    EXPECT_EQ(v["verified"], false);
    EXPECT_EQ(v["values_match"], false);
    std::set<std::string> differences;
    for (const json& detail : v["directory_details"])
      for (const json& text : detail["differences"]) differences.insert(text);
    const std::string dumped = (one_ / "dumpster" / "b.png").string();
    for (const std::string& text :
         {"'" + source_filename(1, a) + "': rating", "'" + source_filename(2, c) + "': is_favorite",
          "'" + source_filename(2, d) + "': prompt, num_faces, tags",
          "'" + source_filename(2, f) + "': not in the main database",
          "'" + (one_ / "b.png").string() + "': no longer in the folder",
          "'" + dumped + "': file not in the main database",
          "'" + (two_ / "e.png").string() + "': no longer in the folder"}) {
      EXPECT_EQ(differences.count(text), 1u) << text << "\n" << v.dump();
    }
  }

  EXPECT_EQ(delete_sources(),
            json({{"deleted", 2}, {"message", "Deleted 2 source database(s)"}, {"success", true}}));
  EXPECT_EQ(storage(1), db::FolderStorage::MainDatabase);
  EXPECT_EQ(storage(2), db::FolderStorage::MainDatabase);
  EXPECT_FALSE(has_database(1));
  EXPECT_FALSE(has_database(2));
  const auto after = listed();
  EXPECT_EQ(shown_pictures(), before);
  EXPECT_TRUE(after.at("a.png")["directory_id"].is_null());  // read from the main database
  EXPECT_EQ(main_int("SELECT num_faces FROM images WHERE id = " + std::to_string(main_id("d.png"))),
            2);
  EXPECT_EQ(main_text("SELECT curation_original_path FROM image_files WHERE original_path = '" +
                      (one_ / "dumpster" / "b.png").string() + "'"),
            (one_ / "b.png").string());
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM images WHERE original_filename = 'e.png'"), 0);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM image_files"), 5);
  EXPECT_EQ(main_text("SELECT post_count FROM tags WHERE id = 10"), "1");
  const json verified = verify();
  EXPECT_EQ(verified["verified"], true) << verified.dump();
  EXPECT_EQ(verified["directory_details"], json::array());

  // The waiting tasks: the primary's are rebound to the main database's ids, the other
  // library's keeps its id, and the one of the deleted picture is cancelled rather than left
  // to name whichever picture has that id now.
  const std::string d_main = std::to_string(main_id("d.png"));
  EXPECT_EQ(main_text("SELECT json_extract(payload, '$.image_id') FROM task_queue WHERE "
                      "task_type = 'tag'"),
            d_main);
  EXPECT_EQ(
      main_text("SELECT group_concat(json_extract(payload, '$.image_id') || ':' || status, "
                "' ') FROM task_queue WHERE task_type = 'age_detect' ORDER BY id"),
      d_main + ":pending " + std::to_string(d) + ":pending " + std::to_string(e) + ":cancelled");
  // The queued tag task, run after the deletion, tags the picture it was queued for.
  test::FakeUpstream tagger([](const test::RecordedRequest&) {
    return test::FakeUpstream::response(200, R"({"tags":[{"name":"fern","confidence":0.9}]})");
  });
  services::task_queue::AddonLookup addons;
  addons.status = [](std::string_view) {
    return services::task_queue::AddonStatus{services::task_queue::AddonState::Running, ""};
  };
  addons.base_url = [url = tagger.base_url()](std::string_view) {
    return std::optional<std::string>(url + "/");
  };
  const json payload =
      json::parse(main_text("SELECT payload FROM task_queue WHERE task_type = 'tag'"));
  const auto ran = services::task_queue::run_tag_task(library(), payload, addons);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(tagger.requests().size(), 1u);
  EXPECT_EQ(json::parse(tagger.requests()[0].body)["file_path"], (two_ / "d.png").string());
  const auto ferns = listed("&tags=fern");
  EXPECT_EQ(ferns.size(), 1u);
  EXPECT_EQ(ferns.count("d.png"), 1u);

  // The collection names the kept picture by its new id and the other library's as before;
  // the deleted picture's item is gone instead of naming another picture.
  const json collected = get(collection);
  std::set<std::string> names;
  for (const json& i : collected["images"]) names.insert(i["filename"]);
  EXPECT_EQ(names, (std::set<std::string>{after.at("c.png")["filename"], "o.png"}))
      << collected.dump();
  EXPECT_EQ(main_int("SELECT item_count FROM collections"), 2);

  // The other library's folder 2 is still read from its own database.
  const json all = get("/api/images?per_page=50");
  EXPECT_EQ(all["total"], static_cast<std::int64_t>(before.size()) + 1);
  const json others = get("/api/images?library_id=" + other->uuid + "&directory_id=2");
  ASSERT_EQ(others["images"].size(), 1u);
  EXPECT_EQ(others["images"][0]["id"], 2);
  EXPECT_EQ(others["images"][0]["directory_id"], 2);
}

// One picture in two folders: the main database keeps one row for it, and each folder's
// source is reconciled with it on its own. What one folder changed after the copy wins over
// the copy, whichever folder goes first; all folders list the picture as it was then left.
TEST_F(SourceDeletion, WhatOneFolderChangedOnSharedContentAfterTheCopyIsKept) {
  const auto [in_one, in_two] = same_picture("same.png");
  const std::string where_id = " WHERE id = ";
  for (const auto& [dir, id] : {std::pair{1, in_one}, std::pair{2, in_two}}) {
    EXPECT_EQ(call("POST", at(dir, id, "favorite"))["is_favorite"], true);
    dir_sql(dir, "UPDATE images SET num_faces = 1, min_detected_age = 30, max_detected_age = 30" +
                     where_id + std::to_string(id) +
                     "; INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (" +
                     std::to_string(id) + ", 10, 1)");
  }
  copy_folders();
  {
    // Shared content is held once for each folder: nothing would be lost.
    const json v = verify();
    EXPECT_EQ(v["main_db"]["images"], 1);
    EXPECT_EQ(v["directory_dbs"]["images"], 2);
    for (const char* key :
         {"images_match", "files_match", "tags_match", "values_match", "verified"})
      EXPECT_EQ(v[key], true) << key << " " << v.dump();
  }
  // After the copy, folder 2 alone: the favourite removed, the tag removed, an age cleared.
  EXPECT_EQ(call("POST", at(2, in_two, "favorite"))["is_favorite"], false);
  dir_sql(2, "UPDATE images SET min_detected_age = NULL, max_detected_age = NULL" + where_id +
                 std::to_string(in_two) + "; DELETE FROM image_tags");
  {
    const json v = verify();
    EXPECT_EQ(v["values_match"], false);
    EXPECT_EQ(v["tags_match"], false);
    EXPECT_EQ(v["verified"], false);
    std::set<std::string> differences;
    for (const json& detail : v["directory_details"])
      for (const json& text : detail["differences"]) differences.insert(text);
    EXPECT_EQ(differences, (std::set<std::string>{"'" + source_filename(2, in_two) +
                                                  "': is_favorite, min_detected_age, "
                                                  "max_detected_age, tags"}))
        << v.dump();
  }

  EXPECT_EQ(delete_sources()["success"], true);
  for (const std::int64_t dir : {1, 2}) {
    const json listed_here = get("/api/images?directory_id=" + std::to_string(dir));
    ASSERT_EQ(listed_here["images"].size(), 1u) << dir;
    EXPECT_EQ(listed_here["images"][0]["is_favorite"], false) << dir;
    EXPECT_EQ(listed_here["images"][0]["tags"], json::array()) << dir;
    EXPECT_EQ(
        main_int("SELECT favorited_count FROM watch_directories WHERE id = " + std::to_string(dir)),
        0)
        << dir;
  }
  EXPECT_EQ(main_text("SELECT COALESCE(min_detected_age, 'cleared') || ' ' || num_faces FROM "
                      "images"),
            "cleared 1");
  EXPECT_EQ(main_text("SELECT post_count FROM tags WHERE id = 10"), "0");
  EXPECT_EQ(verify()["verified"], true);
}

// Where both folders changed the same value of a shared picture differently after the copy,
// the second folder is refused by name until the values agree.
TEST_F(SourceDeletion, AFolderWhoseValuesCannotBeReconciledIsRefusedByName) {
  const auto [in_one, in_two] = same_picture("same.png");
  copy_folders();
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM images"), 1);
  // Folder 1 goes first while a task still runs on folder 2's picture.
  const std::string running =
      "INSERT INTO task_queue (task_type, payload, status) VALUES ('tag', "
      "'{\"directory_id\":2,\"image_id\":" +
      std::to_string(in_two) + "}', 'processing')";
  main_sql(running);
  EXPECT_EQ(delete_sources()["errors"],
            "Failed to delete database for directory 2: folder 'd2' has a task running on one of "
            "its pictures; try again once it ends");
  main_sql("UPDATE task_queue SET status = 'completed'");
  EXPECT_EQ(storage(1), db::FolderStorage::MainDatabase);
  EXPECT_EQ(call("PATCH", at(1, main_id("same.png"), "rating") + "&rating=r")["rating"], "r");
  EXPECT_EQ(call("PATCH", at(2, in_two, "rating") + "&rating=x")["rating"], "x");

  const std::string conflict = "'" + source_filename(2, in_two) +
                               "': rating: the main database holds other values, and neither "
                               "side is known to be newer";
  const json refused = delete_sources();
  EXPECT_EQ(refused["deleted"], 0);
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["errors"],
            "Failed to delete database for directory 2: folder 'd2' cannot be "
            "reconciled with the main database: " +
                conflict);
  EXPECT_EQ(storage(2), db::FolderStorage::OwnDatabase);
  EXPECT_TRUE(has_database(2));
  EXPECT_EQ(main_text("SELECT rating FROM images"), "r");
  const json v = verify();
  EXPECT_EQ(v["verified"], false);
  ASSERT_EQ(v["directory_details"].size(), 1u);
  EXPECT_EQ(v["directory_details"][0]["differences"], json::array({conflict}));
  // Each folder lists its own view: folder 1 from the main database, folder 2 from its own.
  EXPECT_EQ(get("/api/images?directory_id=1")["images"][0]["rating"], "r");
  EXPECT_EQ(get("/api/images?directory_id=2")["images"][0]["rating"], "x");

  // Taking back the copy of the folder still in its own database leaves the picture of the
  // folder whose source is gone.
  EXPECT_EQ(call("POST", "/api/settings/migration/cleanup")["removed"], 0);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM image_files WHERE watch_directory_id = 1"), 1);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM image_files WHERE watch_directory_id = 2"), 0);
  EXPECT_EQ(get("/api/images?directory_id=1")["total"], 1);

  // Copied again, the two values differ at the copy already, so neither is known newer; made
  // to agree, the folder's source goes.
  copy_folders();
  EXPECT_EQ(delete_sources()["errors"], refused["errors"]);
  EXPECT_EQ(call("PATCH", at(2, in_two, "rating") + "&rating=r")["rating"], "r");
  EXPECT_EQ(delete_sources()["success"], true);
  EXPECT_EQ(storage(2), db::FolderStorage::MainDatabase);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_EQ(get("/api/images?directory_id=2")["total"], 1);
}

// A share names its picture by the address it had when it was made: once the picture's folder
// moves into the main database, the share plays that picture at its new address, or ends when
// the picture is gone; a share of another library's folder with the same ids is left alone.
TEST_F(SourceDeletion, ASharePlaysItsOwnVideoAfterTheDeletionOrEnds) {
  video(1, "a.mp4", 1);
  video(2, "b.mp4", 2);
  const std::int64_t c = video(2, "c.mp4", 3), d = video(2, "d.mp4", 4);
  const auto other = other_library(c);
  const auto share = [&](std::int64_t id, const std::string& library_id) {
    return call("POST", "/api/share/create", 200,
                json{{"image_id", id}, {"directory_id", 2}, {"library_id", library_id}}
                    .dump())["token"]
        .get<std::string>();
  };
  const std::string of_c = share(c, "primary"), of_d = share(d, "primary"),
                    of_other = share(c, other->uuid);
  copy_folders();
  EXPECT_EQ(call("DELETE", at(2, d) + "&delete_file=true")["deleted"], true);
  ASSERT_EQ(delete_sources()["success"], true);
  // The old addresses name other pictures of the folder now.
  ASSERT_EQ(main_id("b.mp4"), c);
  ASSERT_EQ(main_id("c.mp4"), d);

  const json info = get("/api/share/" + of_c + "/info");
  EXPECT_EQ(info["image_id"], main_id("c.mp4"));
  EXPECT_EQ(info["image"]["original_filename"], "c.mp4");
  std::ifstream file(two_ / "c.mp4", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  const auto media = server_.client().get("/api/share/" + of_c + "/hls/media");
  EXPECT_EQ(media.status, 200);
  EXPECT_TRUE(media.body == bytes);
  for (const char* route : {"/info", "/hls/playlist.m3u8", "/hls/media"}) {
    EXPECT_EQ(server_.client().get("/api/share/" + of_d + route).status, 404) << route;
  }
  const json others = get("/api/share/" + of_other + "/info");
  EXPECT_EQ(others["image_id"], c);
  EXPECT_EQ(others["image"]["filename"], "o.png");
}

// After the deletion the folder's record decides: a database file that reappears for a folder
// kept in the main database is never read, is deleted only when it holds nothing the main
// database lacks, and a later import adds to the main database.
TEST_F(SourceDeletion, AMigratedFolderIsListedFromTheMainDatabaseWhateverFileAppears) {
  picture(1, "a.png");
  picture(2, "b.png");
  picture(2, "c.png");
  copy_folders();
  ASSERT_EQ(delete_sources()["success"], true);
  const auto pictures = shown_pictures();
  ASSERT_EQ(pictures.size(), 3u);
  const json folders = get("/api/images/folders");

  // A database file for folder 2 with a picture of its own, and an empty one for folder 1.
  dir_sql(2,
          "INSERT INTO images (id, filename, original_filename, file_hash) VALUES "
          "(1, 'stray.png', 'stray.png', 'stray');"
          "INSERT INTO image_files (image_id, original_path) VALUES (1, '/stray.png')");
  dir_sql(1, "SELECT 1");
  EXPECT_EQ(shown_pictures(), pictures);
  EXPECT_EQ(get("/api/images?directory_id=2")["total"], 2);
  EXPECT_EQ(get("/api/images/folders"), folders);
  const json v = verify();
  EXPECT_EQ(v["verified"], false);
  const json refused = delete_sources();
  EXPECT_EQ(refused["deleted"], 1);
  EXPECT_EQ(refused["errors"],
            "Failed to delete database for directory 2: folder 'd2' cannot be reconciled with the "
            "main database: 'stray.png': not in the main database");
  EXPECT_FALSE(has_database(1));
  EXPECT_TRUE(has_database(2));
  EXPECT_EQ(storage(2), db::FolderStorage::MainDatabase);
  EXPECT_EQ(shown_pictures(), pictures);

  // A file dropped into a migrated folder later joins its pictures in the main database.
  picture(1, "later.png");
  EXPECT_FALSE(has_database(1));
  auto now = shown_pictures();
  EXPECT_EQ(now.count("later.png"), 1u);
  now.erase("later.png");
  EXPECT_EQ(now, pictures);
}

}  // namespace
}  // namespace varnica::routes::migration
