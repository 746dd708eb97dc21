// GET /api/images and GET /api/images/folders through the real server over real directory
// databases and the main database; LAN peers through the job itself.
#include "app/state.hpp"
#include "routes/library_server_fixture.hpp"
#include "services/listing/folder_view.hpp"
#include "services/listing/image_list.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace varnica::services::listing {
namespace {

using nlohmann::json;

// Seeds a library's main database and its per-directory databases with SQL, then checks what the
// listing and folder queries answer. Requests go over HTTP through get(), while checks for a LAN
// peer call run_image_list_query or run_folder_list_query directly, because the peer address is a
// plain argument there. Rows in watch_directories go in through main_sql before the images of that
// directory are added. The expected totals follow from the seeded rows, so changing one row
// usually means recounting several assertions in the same test.
class ImageListRoutes : public test::LibraryServerTest {
 protected:
  // An image with one file row in a directory database.
  void add_dated_image(std::int64_t dir, std::int64_t id, const std::string& name,
                       const std::string& modified, const std::string& extra_cols = "",
                       const std::string& extra_vals = "", const std::string& status = "available",
                       const std::string& source = "/media/pics") {
    // The extension is what follows the last dot, so two.mp4 gives mp4. A name without a dot would
    // give the whole name, since npos + 1 wraps to 0.
    const std::string ext = name.substr(name.rfind('.') + 1);
    // The hash is built as h, directory, underscore, id: image 7 of directory 2 gets h2_7, which
    // the folder cover URL expects. extra_cols and extra_vals are spliced in right after the fixed
    // columns, so each must begin with its own comma and both must hold the same number of
    // entries.
    dir_sql(dir,
            "INSERT INTO images (id, filename, original_filename, file_hash, width, height, "
            "file_modified_at, import_source" +
                extra_cols + ") VALUES (" + std::to_string(id) + ", 'f" + std::to_string(id) +
                "', '" + name + "', 'h" + std::to_string(dir) + "_" + std::to_string(id) +
                "', 100, 50, '" + modified + "', '" + source + "'" + extra_vals +
                ");"
                "INSERT INTO image_files (image_id, original_path, file_extension, file_status) "
                "VALUES (" +
                std::to_string(id) + ", '" + source + "/" + name + "', '" + ext + "', '" + status +
                "');");
  }

  // Keeps the order of the answer, so comparing the vector checks sorting as well as membership.
  // Ids repeat between directories, so an id alone does not prove which row came back.
  static std::vector<std::int64_t> ids(const json& answer) {
    std::vector<std::int64_t> out;
    for (const json& i : answer["images"]) out.push_back(i["id"].get<std::int64_t>());
    return out;
  }
};

// Ids 1 and 2 occur in both directories and the dates interleave: January 1 and 3 in directory 1,
// January 2 and 4 in directory 2. Listing one directory after the other would fail the order
// checks.
TEST_F(ImageListRoutes, MergesDirectoriesSortsAndPages) {
  // Directory 2 has a NULL name, which must reach the client as JSON null.
  main_sql(
      "INSERT INTO watch_directories (id, path, name) VALUES (1, '/a', 'Alpha'), (2, '/b', NULL);"
      "INSERT INTO tags (id, name, category) VALUES (10, 'cat', 'general'), (11, 'dog', "
      "'character');");
  add_dated_image(1, 1, "one.png", "2024-01-01T00:00:00+00:00");
  add_dated_image(1, 2, "two.mp4", "2024-01-03T00:00:00+00:00");
  // The newest date belongs to a missing file. If the status were ignored, the total would be 5
  // and this row would lead the newest-first page.
  add_dated_image(1, 3, "gone.png", "2024-01-09T00:00:00+00:00", "", "", "missing");
  // The one row with a rating and the favorite flag: rating=x and favorites_only each find 1, and
  // exclude_favorites leaves 4 - 1 = 3.
  add_dated_image(2, 1, "b1.png", "2024-01-02T00:00:00+00:00", ", rating, is_favorite", ", 'x', 1");
  add_dated_image(2, 2, "b2.png", "2024-01-04T00:00:00+00:00");
  // Tag 99 has no row in tags, so b2 carries an id that cannot be named and the listing must
  // answer all the same.
  dir_sql(2,
          "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 10), (1, 11), (2, 10), (2, 99);");

  json all = get("/api/images?per_page=10&sort=oldest");
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["total_pages"], 1);
  EXPECT_EQ(all["per_page"], 10);
  ASSERT_EQ(ids(all), (std::vector<std::int64_t>{1, 1, 2, 2}));
  EXPECT_EQ(all["images"][0]["directory_name"], "Alpha");
  EXPECT_EQ(all["images"][1]["directory_id"], 2);
  EXPECT_TRUE(all["images"][1]["directory_name"].is_null());
  EXPECT_EQ(all["images"][1]["library_id"], library().uuid);
  // The dump fixes the order of the tags. It says nothing about key order on the wire, because
  // parsing into nlohmann::json has already sorted the keys.
  EXPECT_EQ(all["images"][1]["tags"].dump(),
            R"([{"category":"general","name":"cat"},{"category":"character","name":"dog"}])");
  // Keys in byte order, as written.
  auto r = server_.client().get("/api/images?per_page=1&sort=oldest");
  // The raw body is needed to see the written key order. rfind from position 0 acts as a
  // starts-with test.
  EXPECT_EQ(r.body.rfind("{\"images\":[{\"cfg_scale\":null,\"created_at\":", 0), 0u) << r.body;

  // Page 2 of 2-per-page newest: the merge must neither skip nor repeat.
  json p1 = get("/api/images?per_page=2");
  json p2 = get("/api/images?per_page=2&page=2");
  EXPECT_EQ(p1["total_pages"], 2);
  // Newest first is b2, two, b1, one, so the pages hold ids 2, 2 and then 1, 1, each page starting
  // with a row of directory 2.
  EXPECT_EQ(ids(p1), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(p1["images"][0]["directory_id"], 2);
  EXPECT_EQ(ids(p2), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(p2["images"][0]["directory_id"], 2);
  // A plain (page - 1) * per_page would overflow 64 bits here. The answer has to be an empty page
  // that still reports the true total.
  json beyond = get("/api/images?per_page=2&page=" + std::to_string(INT64_MAX));
  EXPECT_TRUE(beyond["images"].empty());
  EXPECT_EQ(beyond["total"], 4);

  // Tag names match in any case, are trimmed around the comma and must all be present: cat is on
  // b1 and b2, dog on b1 alone.
  EXPECT_EQ(get("/api/images?tags=Cat")["total"], 2);
  EXPECT_EQ(get("/api/images?tags=cat,%20DOG")["total"], 1);
  // An unknown name empties the result in tags but removes nothing in exclude_tags, where dog
  // takes away b1 and leaves 3.
  EXPECT_EQ(get("/api/images?tags=cat,unknown")["total"], 0);
  EXPECT_EQ(get("/api/images?exclude_tags=dog,unknown")["total"], 3);
  EXPECT_EQ(get("/api/images?rating=x")["total"], 1);
  EXPECT_EQ(get("/api/images?favorites_only=true")["total"], 1);
  EXPECT_EQ(get("/api/images?exclude_favorites=true")["total"], 3);
  EXPECT_EQ(get("/api/images?filename=TWO")["total"], 1);
  // The seeded images are all 100 by 50, so landscape matches the four available ones and a
  // minimum height of 60 matches none.
  EXPECT_EQ(get("/api/images?orientation=landscape")["total"], 4);
  EXPECT_EQ(get("/api/images?orientation=Landscape")["total"], 4);
  EXPECT_EQ(get("/api/images?min_height=60")["total"], 0);
  // total counts the matches, not the rows on the page: one.png and two.mp4, although per_page is
  // 1.
  EXPECT_EQ(get("/api/images?directory_id=1&per_page=1")["total"], 2);

  // The flag changes while the server runs and must count in the next request: two.mp4 drops out
  // and one.png stays.
  main_sql("UPDATE watch_directories SET show_videos = 0 WHERE id = 1;");
  EXPECT_EQ(get("/api/images?directory_id=1")["total"], 1);
}

TEST_F(ImageListRoutes, RefusalsAndLibraries) {
  // This refusal is compared as a whole, where later ones are read from detail. The two requests
  // that follow are refused as well: 1 is not accepted as a boolean, and 3000000000 is beyond a
  // signed 32-bit integer.
  EXPECT_EQ(get("/api/images?page=1&page=2", 400),
            "Failed to deserialize query string: duplicate field `page`");
  get("/api/images?favorites_only=1", 400);
  get("/api/images?min_age=3000000000", 400);
  EXPECT_EQ(get("/api/images?favorites_only=true&exclude_favorites=true", 400)["detail"],
            "favorites_only and exclude_favorites cannot both be true");
  EXPECT_EQ(get("/api/images?library_id=nope", 404)["detail"],
            "Library 'nope' not found or not mounted");
  get("/api/images?library_id=nope&directory_id=1", 404);
  // Paging values out of range are clamped, not refused: page 0 becomes 1 and per_page 1000
  // becomes 400. With no images there are 0 pages, not 1.
  json empty = get("/api/images?library_id=primary&page=0&per_page=1000");
  EXPECT_EQ(empty["page"], 1);
  EXPECT_EQ(empty["per_page"], 400);
  EXPECT_EQ(empty["total_pages"], 0);
}

// Tag ids are a library's own: the merged page names each library's tags from its own
// main database, even where two libraries use one id for different tags.
TEST_F(ImageListRoutes, EachLibraryNamesItsOwnTags) {
  main_sql(
      "INSERT INTO watch_directories (id, path, name) VALUES (1, '/a', 'A');"
      "INSERT INTO tags (id, name, category) VALUES (10, 'cat', 'general');");
  add_dated_image(1, 1, "one.png", "2024-01-01T00:00:00+00:00");
  dir_sql(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 10);");

  const auto root = server_.data_dir() / "other-library";
  std::filesystem::create_directories(root);
  auto other = db::create_library(root, "Other");
  ASSERT_TRUE(other);
  {
    // Both connection handles are local to this block, so they are gone before the library is
    // registered and listed.
    auto main = (*other)->pool->get();
    ASSERT_TRUE(main);
    ASSERT_TRUE((*main)->exec(
        "INSERT INTO watch_directories (id, path, name) VALUES (1, '/b', 'B');"
        "INSERT INTO tags (id, name, category) VALUES (10, 'dog', 'character');"));
    // dir_sql takes no library argument, so the second library's directory database is created and
    // filled by hand.
    auto pool = (*other)->directory_dbs.create_directory_pool(1);
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    // Image 1, directory 1 and tag 10 repeat the ids of the first library, so only the library
    // tells the two pictures apart.
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO images (id, filename, file_hash, file_modified_at) VALUES "
        "(1, 'f1', 'o1', '2024-01-02T00:00:00+00:00');"
        "INSERT INTO image_files (image_id, original_path, file_extension) VALUES "
        "(1, '/b/two.png', 'png');"
        "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 10);"));
  }
  // Once registered, the library takes part in requests that name no library_id. The returned uuid
  // is what its items carry.
  const std::string other_uuid = server_.state().libraries.register_library(*other);

  const json all = get("/api/images?per_page=10");
  ASSERT_EQ(all["images"].size(), 2u);
  // January 2 sorts before January 1, so the second library's picture comes first.
  EXPECT_EQ(all["images"][0]["library_id"], other_uuid);
  EXPECT_EQ(all["images"][0]["tags"], json::parse(R"([{"category":"character","name":"dog"}])"));
  EXPECT_EQ(all["images"][1]["library_id"], library().uuid);
  EXPECT_EQ(all["images"][1]["tags"], json::parse(R"([{"category":"general","name":"cat"}])"));
}

TEST_F(ImageListRoutes, TimeframeComparesInstants) {
  main_sql("INSERT INTO watch_directories (id, path) VALUES (1, '/a');");
  add_dated_image(1, 1, "old.png", "x", ", created_at", ", '2001-01-01T00:00:00+00:00'");
  // An hour ago, written with an offset: as text it would compare wrongly with a UTC cut-off.
  dir_sql(1,
          "INSERT INTO images (id, filename, file_hash, created_at) VALUES (2, 'n', 'hn', "
          "strftime('%Y-%m-%dT%H:%M:%S+05:00', 'now', '+4 hours'));"
          "INSERT INTO image_files (image_id, original_path) VALUES (2, '/a/n.png');");
  // At 12:00 UTC the second row reads 16:00 with offset +05:00, which is 11:00 UTC and inside the
  // week. The 2001 row is outside it.
  EXPECT_EQ(get("/api/images?timeframe=week")["total"], 1);
  EXPECT_EQ(get("/api/images?timeframe=year")["total"], 1);
  // The 2001 row is more than ten years old and still counted, so this value sets no cut-off.
  EXPECT_EQ(get("/api/images?timeframe=decade")["total"], 2);
}

TEST_F(ImageListRoutes, HiddenDirectoriesForLanClients) {
  main_sql(
      "INSERT INTO watch_directories (id, path, lan_visible) VALUES (1, '/a', 0), (2, '/b', 1);");
  add_dated_image(1, 1, "a.png", "2024");
  add_dated_image(2, 1, "b.png", "2024");
  ImageListQuery q;
  q.directory_id = 1;
  // Asking for the hidden directory by its id gives a successful empty list, not an error.
  auto hidden = run_image_list_query("192.168.1.20", q, server_.state().libraries, false);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->total, 0);
  EXPECT_TRUE(hidden->items.empty());
  q.directory_id.reset();
  auto merged = run_image_list_query("192.168.1.20", q, server_.state().libraries, false);
  ASSERT_TRUE(merged);
  // Without a directory filter the hidden row is missing from the total too, so the count does not
  // reveal it.
  EXPECT_EQ(merged->total, 1);
  EXPECT_EQ(merged->items[0]["directory_id"], 2);
  auto local = run_image_list_query("127.0.0.1", q, server_.state().libraries, false);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->total, 2);
}

// Here the images sit in the main database and directories share one images table, so visibility
// has to be decided for each file row and not for a whole database.
TEST_F(ImageListRoutes, SharedDatabaseHidesOtherDirectories) {
  main_sql(
      "INSERT INTO watch_directories (id, path, name, lan_visible) VALUES (1, '/a', 'A', 1), "
      "(2, '/secret', 'Secret', 0);"
      "INSERT INTO tags (id, name) VALUES (10, 'cat');"
      "INSERT INTO images (id, filename, file_hash, file_modified_at) VALUES (1, 'one', 'h1', "
      "'2024-01-01'),"
      " (2, 'two', 'h2', '2024-01-02'), (3, 'three', 'h3', '2024-01-03');"
      // Image 1: its visible file is missing, its live file is in the hidden directory.
      "INSERT INTO image_files (image_id, original_path, file_status, watch_directory_id) VALUES"
      " (1, '/a/one.png', 'missing', 1), (1, '/secret/one.png', 'available', 2),"
      // Image 2: a hidden copy first, the visible copy second.
      " (2, '/secret/two.png', 'available', 2), (2, '/a/two.png', 'available', 1),"
      " (3, '/a/three.png', 'available', 1);"
      "INSERT INTO image_tags (image_id, tag_id) VALUES (2, 10);");
  json local = get("/api/images");
  EXPECT_EQ(local["total"], 3);
  // Newest first puts image 3 on top. Its directory_id field is null because the row is the main
  // database's, yet the URL carries directory 1 from the file row.
  EXPECT_EQ(local["images"][0]["url"],
            "/api/images/3/file?directory_id=1&library_id=" + library().uuid + "&file_hash=h3");
  EXPECT_TRUE(local["images"][0]["directory_id"].is_null());
  EXPECT_EQ(local["images"][0]["library_id"], library().uuid);
  EXPECT_EQ(get("/api/images?tags=cat")["total"], 1);
  // Directory 2 holds available files of images 1 and 2.
  EXPECT_EQ(get("/api/images?directory_id=2")["total"], 2);

  ImageListQuery q;
  auto lan = run_image_list_query("192.168.1.20", q, server_.state().libraries, false);
  ASSERT_TRUE(lan);
  // Image 1 drops out for the LAN peer, since its one available file is in the hidden directory.
  // Images 3 and 2 remain, in that order.
  EXPECT_EQ(lan->total, 2);
  ASSERT_EQ(lan->items.size(), 2u);
  EXPECT_EQ(lan->items[1]["id"], 2);
  // The visible copy's path has to be chosen although the hidden copy's row was inserted first.
  // Otherwise a LAN peer would read the hidden folder's path.
  EXPECT_EQ(lan->items[1]["file_path"], "/a/two.png");
  EXPECT_EQ(lan->items[1]["directory_name"], "A");
  // The tag was inserted without a category and is listed as general.
  EXPECT_EQ(lan->items[1]["tags"].dump(), R"([{"category":"general","name":"cat"}])");
}

TEST_F(ImageListRoutes, FoldersGroupCountAndCover) {
  main_sql("INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b');");
  add_dated_image(1, 1, "1.png", "2024-01-01", "", "", "available", "/m/Beach");
  add_dated_image(1, 2, "2.png", "2024-01-05", "", "", "available", "/m/Beach");
  add_dated_image(2, 7, "7.png", "2024-01-09", "", "", "available", "/m/Beach");
  add_dated_image(2, 8, "8.png", "2024-01-01", "", "", "available", "/m/alone");
  dir_sql(
      2,
      "INSERT INTO images (id, filename, file_hash, import_source) VALUES (9, 'n', 'h+9', NULL), "
      "(10, 'e', 'h10', '');"
      "INSERT INTO image_files (image_id, original_path) VALUES (9, '/u/9.png'), (10, "
      "'/u/10.png');");
  // The folder list has its own upper limit of 500 per page, where the image list stops at 400.
  json folders = get("/api/images/folders?per_page=1000&page=0");
  EXPECT_EQ(folders["per_page"], 500);
  // The two folders are Beach, merged across both directories by import_source, and Unfiled for
  // the rows with a NULL or empty source. /m/alone holds a single image and is not listed as a
  // folder.
  EXPECT_EQ(folders["total"], 2);
  ASSERT_EQ(folders["folders"].size(), 2u);
  const json& beach = folders["folders"][0];
  EXPECT_EQ(beach["name"], "Beach");
  EXPECT_EQ(beach["path"], "/m/Beach");
  EXPECT_EQ(beach["count"], 3);
  // The cover is the newest picture of the merged folder: January 9 in directory 2 beats January 1
  // and 5 in directory 1.
  EXPECT_EQ(beach["thumbnail_url"], "/api/images/7/thumbnail?directory_id=2&library_id=" +
                                        library().uuid + "&file_hash=h2_7");
  EXPECT_EQ(folders["folders"][1]["name"], "Unfiled");
  EXPECT_TRUE(folders["folders"][1]["path"].is_null());
  EXPECT_EQ(
      folders["folders"][1]["thumbnail_url"],
      "/api/images/10/thumbnail?directory_id=2&library_id=" + library().uuid + "&file_hash=h10");
  // A filter that matches nothing leaves no folders at all, not even Unfiled.
  EXPECT_EQ(get("/api/images/folders?tags=nothing")["total"], 0);
  EXPECT_EQ(get("/api/images/folders?directory_id=1")["total"], 1);
  json beyond = get("/api/images/folders?page=" + std::to_string(INT64_MAX));
  EXPECT_TRUE(beyond["folders"].empty());
  EXPECT_EQ(beyond["total"], 2);

  FolderListQuery q;
  // Hiding directory 2 takes image 7 out of Beach, 3 - 1 = 2, and removes Unfiled, whose rows are
  // all in that directory.
  main_sql("UPDATE watch_directories SET lan_visible = 0 WHERE id = 2;");
  auto lan = run_folder_list_query("192.168.1.20", q, server_.state().libraries, false);
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->total, 1);
  EXPECT_EQ(lan->folders[0]["count"], 2);
}

}  // namespace
}  // namespace varnica::services::listing
