// A library moved into the main database by the real migration, its sources deleted, used as
// the gallery uses it: every route a listed picture leads to, called with the address the page
// sends (the library and the directory of the picture's URLs).
#include "routes/images/imported_library_fixture.hpp"
#include "services/task_queue/age_task.hpp"
#include "services/task_queue/metadata_task.hpp"
#include "services/task_queue/tag_task.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <map>

namespace varnica::routes::migration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MainDbLibrary : public test::ImportedLibraryTest {
 protected:
  void SetUp() override {
    one_ = add_directory(1);
    two_ = add_directory(2);
    int shade = 0;
    for (const auto& [dir, name] : std::vector<std::pair<std::int64_t, std::string>>{
             {1, "a.png"}, {1, "b.png"}, {2, "c.png"}, {2, "d.png"}, {2, "e.png"}}) {
      const fs::path file = (dir == 1 ? one_ : two_) / name;
      test::write_solid_image(file, 40, 30, {40.0 * ++shade, 0, 0});
      source_ids_[name] = import(dir, file);
    }
  }

  // The listed pictures by file name.
  std::map<std::string, json> listed(const std::string& query = "") {
    std::map<std::string, json> out;
    const json list = get("/api/images?per_page=50" + query);
    for (const json& item : list["images"]) out[item["original_filename"]] = item;
    EXPECT_EQ(list["total"], out.size()) << query;
    return out;
  }

  // The address the page sends for a listed item: a main-database item names no directory
  // itself, so the directory comes from its URLs.
  static json address(const json& item) {
    const std::string url = item["url"];
    const auto at = url.find("directory_id=") + 13;
    return {{"library_id", item["library_id"]},
            {"directory_id", std::stoll(url.substr(at, url.find('&', at) - at))},
            {"image_id", item["id"]}};
  }
  static std::string place(const json& a) {
    return "directory_id=" + std::to_string(a["directory_id"].get<std::int64_t>()) +
           "&library_id=" + a["library_id"].get<std::string>();
  }
  static std::string id_of(const json& a) {
    return std::to_string(a["image_id"].get<std::int64_t>());
  }

  fs::path one_, two_;
  std::map<std::string, std::int64_t> source_ids_;  // ids in the directory databases
};

TEST_F(MainDbLibrary, EveryRouteOfAListedPictureWorksAfterAFullMigration) {
  main_sql("INSERT INTO tags (id, name, category) VALUES (10, 'cat', 'general')");
  dir_sql(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (" +
                 std::to_string(source_ids_["a.png"]) + ", 10)");
  // A collection made before the migration: its item and cover name directory-database rows,
  // whose ids the main database gives to other pictures.
  const json made = call("POST", "/api/collections", 200, R"({"name":"before"})");
  const std::string collection =
      "/api/collections/" + std::to_string(made["id"].get<std::int64_t>());
  const json old_e = {
      {"library_id", "primary"}, {"directory_id", 2}, {"image_id", source_ids_["e.png"]}};
  const json old_d = {
      {"library_id", "primary"}, {"directory_id", 2}, {"image_id", source_ids_["d.png"]}};
  EXPECT_EQ(call("POST", collection + "/items", 200, json{{"items", {old_e}}}.dump())["added"], 1);
  call("PATCH", collection, 200, json{{"cover", old_d}}.dump());
  call("POST",
       "/api/watch-history/" + std::to_string(source_ids_["e.png"]) +
           "?directory_id=2&library_id=primary",
       200, R"({"position": 4.5, "duration": 9})");

  migrate_and_delete_sources();
  auto items = listed();
  ASSERT_EQ(items.size(), 5u);
  std::map<std::string, json> at;
  for (const auto& [name, item] : items) at[name] = address(item);
  const std::string uuid = library().uuid;
  EXPECT_EQ(at["a.png"]["directory_id"], 1);
  EXPECT_EQ(at["e.png"]["directory_id"], 2);

  // The collection shows the pictures it was given, with the listing's URLs.
  {
    const json read = get(collection);
    ASSERT_EQ(read["images"].size(), 1u) << read.dump();
    EXPECT_EQ(read["images"][0]["filename"], items["e.png"]["filename"]);
    EXPECT_EQ(read["images"][0]["thumbnail_url"], items["e.png"]["thumbnail_url"]);
    EXPECT_EQ(get("/api/collections")["collections"][0]["cover_thumbnail_url"],
              items["d.png"]["thumbnail_url"]);
  }

  // The watch position kept for the picture, and a new one saved.
  {
    const std::string history =
        "/api/watch-history/" + id_of(at["e.png"]) + "?" + place(at["e.png"]);
    EXPECT_EQ(get(history)["playback_position"], 4.5);
    call("POST", history, 200, R"({"position": 6, "duration": 9})");
    EXPECT_EQ(get(history)["playback_position"], 6.0);
  }

  // The lightbox's detail.
  for (const auto& [name, a] : at) {
    SCOPED_TRACE(name);
    const json detail = get("/api/images/" + id_of(a) + "?" + place(a));
    EXPECT_EQ(detail["url"], items[name]["url"]);
  }

  // Rating and favourite, read back through the listing's filters.
  EXPECT_EQ(call("PATCH", "/api/images/" + id_of(at["b.png"]) + "/rating?rating=x&" +
                              place(at["b.png"]))["rating"],
            "x");
  EXPECT_EQ(call("POST", "/api/images/" + id_of(at["c.png"]) + "/favorite?" +
                             place(at["c.png"]))["is_favorite"],
            true);
  json body = at["d.png"];
  body.erase("image_id");
  body["is_favorite"] = true;
  EXPECT_EQ(call("PATCH", "/api/images/" + id_of(at["d.png"]) + "/favorite", 200,
                 body.dump())["is_favorite"],
            true);
  EXPECT_EQ(listed("&rating=x").size(), 1u);
  EXPECT_EQ(listed("&rating=x").count("b.png"), 1u);
  const auto favourites = listed("&favorites_only=true");
  EXPECT_EQ(favourites.size(), 2u);
  EXPECT_EQ(favourites.count("c.png") + favourites.count("d.png"), 2u);

  // Tags: the tag filter, a file-name search, and a retag queued for the picture's file.
  EXPECT_EQ(listed("&tags=cat").size(), 1u);
  EXPECT_EQ(listed("&tags=cat").count("a.png"), 1u);
  EXPECT_EQ(listed("&filename=c.png").size(), 1u);
  const json retag =
      call("POST", "/api/images/batch/retag", 200, json{{"items", {at["a.png"]}}}.dump());
  EXPECT_EQ(retag["queued"], 1) << retag.dump();
  EXPECT_EQ(retag["errors"], json::array());

  // Collections: an item added and the cover set by the page's addresses.
  EXPECT_EQ(
      call("POST", collection + "/items", 200, json{{"items", {at["b.png"]}}}.dump())["added"], 1);
  call("PATCH", collection, 200, json{{"cover", at["b.png"]}}.dump());
  EXPECT_EQ(get(collection)["images"].size(), 2u);
  EXPECT_EQ(get("/api/collections")["collections"][0]["cover_thumbnail_url"],
            items["b.png"]["thumbnail_url"]);
  EXPECT_EQ(call("DELETE", collection + "/items", 200, json{{"items", {at["b.png"]}}}.dump()),
            json({{"success", true}}));
  EXPECT_EQ(get(collection)["images"].size(), 1u);

  // A share of the picture hands out its file.
  {
    const json share = call(
        "POST", "/api/share/create", 200,
        json{{"image_id", at["c.png"]["image_id"]}, {"directory_id", at["c.png"]["directory_id"]}}
            .dump());
    const std::string token = share["token"];
    const json info = get("/api/share/" + token + "/info");
    EXPECT_EQ(info["image"]["filename"], items["c.png"]["filename"]);
    EXPECT_EQ(info["image"]["url"], items["c.png"]["url"]);
    auto media = server_.client().get("/api/share/" + token + "/hls/media");
    ASSERT_EQ(media.status, 200) << media.body;
    EXPECT_EQ(media.body, test::read_file(two_ / "c.png"));
  }

  // Move: the file goes to the other folder and the picture is listed in that directory.
  const json moved =
      call("POST", "/api/images/batch/move", 200,
           json{{"items", {at["d.png"]}}, {"target_directory_id", 1}, {"target_library_id", uuid}}
               .dump());
  EXPECT_EQ(moved["moved"], 1) << moved.dump();
  EXPECT_TRUE(fs::exists(one_ / "d.png"));
  EXPECT_FALSE(fs::exists(two_ / "d.png"));
  items = listed();
  EXPECT_EQ(address(items["d.png"])["directory_id"], 1);
  EXPECT_EQ(items["d.png"]["file_path"], (one_ / "d.png").string());
  EXPECT_EQ(server_.client().get(items["d.png"]["url"]).status, 200);
  EXPECT_EQ(get("/api/images?directory_id=1")["total"], 3);

  // Delete, one with its file and one by batch.
  EXPECT_EQ(call("DELETE", "/api/images/" + id_of(at["e.png"]) + "?delete_file=true&" +
                               place(at["e.png"]))["deleted"],
            true);
  EXPECT_FALSE(fs::exists(two_ / "e.png"));
  const json batch = call("POST", "/api/images/batch/delete", 200,
                          json{{"items", {at["a.png"]}}, {"delete_files", false}}.dump());
  EXPECT_EQ(batch["deleted"], 1) << batch.dump();
  EXPECT_TRUE(fs::exists(one_ / "a.png"));
  items = listed();
  EXPECT_EQ(items.size(), 3u);
  EXPECT_EQ(items.count("a.png") + items.count("e.png"), 0u);
}

// The tasks the batch routes queue for a main-database picture, run as the queue's worker runs
// them against stand-ins for the add-ons: their results land on the picture and its detail
// shows them, and no directory database is made for its folder.
TEST_F(MainDbLibrary, BackgroundTasksOfAMainDatabasePictureStoreTheirResultsThere) {
  const fs::path file = one_ / "p.png";
  test::write_solid_image(file, 40, 30, {0, 200, 0});
  test::write_file(
      file, test::with_png_chunks(test::read_file(file),
                                  {test::png_chunk("tEXt", std::string("parameters") + '\0' +
                                                               "a fern\nSteps: 20, Seed: 42")}));
  import(1, file);
  migrate_and_delete_sources();
  main_sql("UPDATE images SET prompt = NULL, seed = NULL WHERE filename = '" +
           listed()["p.png"]["filename"].get<std::string>() + "'");
  const json at = address(listed()["p.png"]);
  const std::string detail_path = "/api/images/" + id_of(at) + "?" + place(at);

  test::FakeUpstream tagger([](const test::RecordedRequest&) {
    return test::FakeUpstream::response(
        200, R"({"tags":[{"name":"fern","confidence":0.9},{"name":"green","confidence":0.6}]})");
  });
  test::FakeUpstream detector([](const test::RecordedRequest&) {
    return test::FakeUpstream::response(
        200, R"({"num_faces":2,"min_age":30,"max_age":41,"detected_ages":"30,41"})");
  });
  const auto running = [](const test::FakeUpstream& upstream) {
    services::task_queue::AddonLookup addons;
    addons.status = [](std::string_view) {
      return services::task_queue::AddonStatus{services::task_queue::AddonState::Running, ""};
    };
    addons.base_url = [url = upstream.base_url()](std::string_view) {
      return std::optional<std::string>(url + "/");
    };
    return addons;
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"retag", "tag"}, {"age-detect", "age_detect"}, {"extract-metadata", "extract_metadata"}};
  for (const auto& [route, type] : routes) {
    SCOPED_TRACE(route);
    const json queued =
        call("POST", "/api/images/batch/" + route, 200, json{{"items", {at}}}.dump());
    ASSERT_EQ(queued["queued"], 1) << queued.dump();
    const json payload =
        json::parse(main_text("SELECT payload FROM task_queue WHERE task_type = '" + type + "'"));
    const auto ran =
        type == "tag" ? services::task_queue::run_tag_task(library(), payload, running(tagger))
        : type == "age_detect"
            ? services::task_queue::run_age_detect_task(library(), payload, running(detector))
            : services::task_queue::run_extract_metadata_task(library(), payload);
    ASSERT_TRUE(ran) << ran.error().text();
  }
  ASSERT_EQ(tagger.requests().size(), 1u);
  EXPECT_EQ(json::parse(tagger.requests()[0].body)["file_path"], file.string());
  EXPECT_EQ(detector.requests().size(), 1u);

  const json detail = get(detail_path);
  EXPECT_EQ(detail["tags"], json::parse(R"([{"category":"general","name":"fern"},)"
                                        R"({"category":"general","name":"green"}])"));
  EXPECT_EQ(detail["num_faces"], 2);
  EXPECT_EQ(detail["detected_ages"], "30,41");
  EXPECT_EQ(detail["prompt"], "a fern");
  EXPECT_EQ(detail["seed"], "42");
  EXPECT_EQ(main_text("SELECT post_count FROM tags WHERE name = 'fern'"), "1");
  EXPECT_EQ(listed("&tags=fern").count("p.png"), 1u);
  EXPECT_TRUE(fs::is_empty(library().directory_dbs.directories_dir()));
}

TEST_F(MainDbLibrary, FoldersGroupMainDatabasePicturesWithServableCovers) {
  migrate_and_delete_sources();
  const json folders = get("/api/images/folders");
  ASSERT_EQ(folders["total"], 2) << folders.dump();
  for (const auto& [folder, dir, count] : std::vector<std::tuple<json, std::int64_t, int>>{
           {folders["folders"][0], 1, 2}, {folders["folders"][1], 2, 3}}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(folder["path"], (dir == 1 ? one_ : two_).string());
    EXPECT_EQ(folder["count"], count);
    const std::string cover = folder["thumbnail_url"];
    EXPECT_NE(cover.find("directory_id=" + std::to_string(dir) + "&"), std::string::npos);
    EXPECT_EQ(server_.client().get(cover).status, 200) << cover;
  }
  const json second = get("/api/images/folders?directory_id=2");
  ASSERT_EQ(second["total"], 1);
  EXPECT_EQ(second["folders"][0]["count"], 3);
}

}  // namespace
}  // namespace varnica::routes::migration
