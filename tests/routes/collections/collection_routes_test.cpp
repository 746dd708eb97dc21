// The collection routes through the real server over real databases; restricted viewers
// through the store itself.
#include "app/state.hpp"
#include "routes/library_server_fixture.hpp"
#include "services/collections/store.hpp"

namespace varnica::services::collections {
namespace {

using nlohmann::json;

// Adds short helpers to the library server fixture. Some go through the routes, while column and
// positions read the database directly, so a test can check stored values that the answers do not
// show.
class CollectionRoutes : public test::LibraryServerTest {
 protected:
  std::int64_t create(const std::string& name) {
    return call("POST", "/api/collections", 200, json{{"name", name}}.dump())["id"]
        .get<std::int64_t>();
  }
  // The path suffix picks the action, such as "/items" or "/items/reorder". The ids are taken as
  // JSON and not as a vector so that a test can also send a value of the wrong shape.
  json items(std::int64_t id, const std::string& method, const std::string& path, const json& ids,
             int status = 200) {
    return call(method, "/api/collections/" + std::to_string(id) + path, status,
                json{{"image_ids", ids}}.dump());
  }
  // Gives the ids in the order of the answer, which makes it the check for sorting and paging.
  std::vector<std::int64_t> item_ids(std::int64_t id, const std::string& query = "") {
    std::vector<std::int64_t> out;
    const json answer = get("/api/collections/" + std::to_string(id) + query);
    for (const auto& i : answer["images"]) out.push_back(i["id"]);
    return out;
  }
  // The cast to text lets one helper read numbers and strings alike. A failed query also gives
  // "NULL", so that result alone does not prove that the row exists.
  std::string column(std::int64_t id, const std::string& col) {
    auto conn = library().pool->get();
    auto v = (*conn)->query_value<std::string>(
        "SELECT CAST(" + col + " AS TEXT) FROM collections WHERE id = ?1", id);
    return v && *v ? **v : "NULL";
  }
  const db::LibraryRegistry& registry() { return server_.state().libraries; }
  // Lists "image:position" pairs sorted by image id and not by position. An item therefore keeps
  // its place in the text while its number changes, and each pair ends with a space.
  std::string positions(std::int64_t id) {
    auto conn = library().pool->get();
    auto st = (*conn)->prepare(
        "SELECT image_id, sort_order FROM collection_items WHERE collection_id = ?1 ORDER BY "
        "image_id");
    st->bind(1, id);
    std::string out;
    while (*st->step())
      out += std::to_string(st->get_int64(0)) + ":" + std::to_string(st->get_int64(1)) + " ";
    return out;
  }
};

TEST_F(CollectionRoutes, CreateListUpdateDelete) {
  EXPECT_EQ(get("/api/collections"), (json{{"collections", json::array()}}));
  EXPECT_EQ(call("POST", "/api/collections", 200, R"({"name":"Trips"})"),
            (json{{"id", 1}, {"name", "Trips"}, {"description", nullptr}, {"item_count", 0}}));
  // An empty name is accepted; only a missing name or a repeated key in the body is refused, as
  // the next two requests show.
  EXPECT_EQ(
      call("POST", "/api/collections", 200, R"({"name":"","description":"d"})")["description"],
      "d");
  call("POST", "/api/collections", 422, R"({"description":"d"})");
  call("POST", "/api/collections", 422, R"({"name":"a","name":"b"})");
  // A new collection has no update time, so the listing has to order it by its creation time.
  EXPECT_EQ(column(1, "updated_at"), "NULL");
  EXPECT_NE(column(1, "created_at").find("+00:00"), std::string::npos);

  // The second collection was created later; updating the first lists it first again.
  json list = get("/api/collections");
  ASSERT_EQ(list["collections"].size(), 2u);
  EXPECT_EQ(list["collections"][0]["id"], 2);
  EXPECT_TRUE(list["collections"][0]["cover_thumbnail_url"].is_null());
  // An empty change alters no field but still counts as an update, which is what moves collection
  // 1 ahead of collection 2.
  EXPECT_EQ(call("PATCH", "/api/collections/1", 200, "{}"), (json{{"success", true}}));
  EXPECT_EQ(get("/api/collections")["collections"][0]["id"], 1);
  EXPECT_EQ(column(1, "name"), "Trips");

  call("PATCH", "/api/collections/1", 200,
       R"({"name":"Trips 2","description":"x","cover_image_id":7})");
  // A null in the body means "leave as it is" and does not clear the field: the description stays
  // "x" and the cover stays 7.
  call("PATCH", "/api/collections/1", 200, R"({"cover_image_id":null,"description":null})");
  EXPECT_EQ(column(1, "name"), "Trips 2");
  EXPECT_EQ(column(1, "description"), "x");
  EXPECT_EQ(column(1, "cover_image_id"), "7");
  // A cover that lies in no directory database gives no URL to follow.
  EXPECT_TRUE(get("/api/collections")["collections"][0]["cover_thumbnail_url"].is_null());
  main_sql("INSERT INTO watch_directories (id, path) VALUES (3, '/c')");
  add_image(3, 7);
  // Once directory 3 holds image 7, the stored cover id can be followed, and the URL carries the
  // directory, the library and the file hash.
  EXPECT_EQ(
      get("/api/collections")["collections"][0]["cover_thumbnail_url"],
      "/api/images/7/thumbnail?directory_id=3&library_id=" + library().uuid + "&file_hash=h7");

  EXPECT_EQ(call("PATCH", "/api/collections/99", 404, R"({"name":"n"})"),
            (json{{"detail", "Collection not found"}}));
  EXPECT_EQ(get("/api/collections/99", 404), (json{{"detail", "Collection not found"}}));
  get("/api/collections/abc", 400);

  // The two items are there so that the count after the deletion shows that they go together with
  // their collection.
  items(1, "POST", "/items", {7, 8});
  EXPECT_EQ(call("DELETE", "/api/collections/1"), (json{{"success", true}}));
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM collection_items"), 0);
  get("/api/collections/1", 404);
  // Deleting a collection that is already gone succeeds again, although reading it is a 404.
  EXPECT_EQ(call("DELETE", "/api/collections/1"), (json{{"success", true}}));
}

TEST_F(CollectionRoutes, AddRemoveAndReorderItems) {
  const auto c = create("c");
  // The repeated 5 is stored and counted once, and positions start at 1.
  EXPECT_EQ(items(c, "POST", "/items", {5, 6, 5}), (json{{"success", true}, {"added", 2}}));
  EXPECT_EQ(positions(c), "5:1 6:2 ");
  EXPECT_EQ(column(c, "item_count"), "2");
  // The first item added becomes the cover.
  EXPECT_EQ(column(c, "cover_image_id"), "5");
  const std::string stamp = column(c, "updated_at");
  EXPECT_NE(stamp, "NULL");

  // Adding only what is already there, or nothing, leaves the count and the update time alone.
  EXPECT_EQ(items(c, "POST", "/items", json::array({6}))["added"], 0);
  EXPECT_EQ(items(c, "POST", "/items", json::array())["added"], 0);
  EXPECT_EQ(column(c, "item_count"), "2");
  EXPECT_EQ(column(c, "updated_at"), stamp);

  // New ids follow the largest position, skipped ones leave their position free.
  items(c, "POST", "/items", {6, 4});
  // The largest position was 2, so the body {6, 4} stands for positions 3 and 4. Item 6 is already
  // present and keeps 2, position 3 stays unused, and 4 gets 4.
  EXPECT_EQ(positions(c), "4:4 5:1 6:2 ");
  EXPECT_EQ(column(c, "cover_image_id"), "5");

  // A collection without a cover takes the first id of the body, even one already present.
  const auto d = create("d");
  items(d, "POST", "/items", json::array({3}));
  // Adding the first item has already set a cover, so it is cleared in the database to reach the
  // case without one.
  main_sql("UPDATE collections SET cover_image_id = NULL WHERE id = " + std::to_string(d));
  items(d, "POST", "/items", {3, 8});
  EXPECT_EQ(column(d, "cover_image_id"), "3");

  // Reordering numbers the listed items from 0 and leaves the others alone.
  const std::string before_reorder = column(c, "updated_at");
  items(c, "PATCH", "/items/reorder", {6, 5});
  // 6 gets 0 and 5 gets 1 from their places in the body, while 4 was not listed and keeps 4.
  EXPECT_EQ(positions(c), "4:4 5:1 6:0 ");
  EXPECT_EQ(item_ids(c), (std::vector<std::int64_t>{6, 5, 4}));
  // The list is worked through in order: 4 gets 0 and then 1, so its last place counts, and 99 is
  // no item and is ignored. Items 4 and 5 now share position 1.
  items(c, "PATCH", "/items/reorder", {4, 4, 99});
  EXPECT_EQ(positions(c), "4:1 5:1 6:0 ");
  // Reordering does not count as an update, so it does not move the collection in the listing.
  EXPECT_EQ(column(c, "updated_at"), before_reorder);

  // The stored count is set wrong on purpose. After the removal it is 2, the items really left,
  // and not 39, so the count is taken anew and not lowered by one.
  main_sql("UPDATE collections SET item_count = 40 WHERE id = " + std::to_string(c));
  EXPECT_EQ(items(c, "DELETE", "/items", {5, 77}), (json{{"success", true}}));
  EXPECT_EQ(column(c, "item_count"), "2");
  // Image 5 is no longer an item, yet it stays the cover.
  EXPECT_EQ(column(c, "cover_image_id"), "5");

  // Wrong shapes are refused as a whole: an object in place of the list, an id given as a string,
  // and a body without ids.
  items(c, "POST", "/items", json{{"bad", 1}}, 422);
  call("POST", "/api/collections/1/items", 422, R"({"image_ids":["1"]})");
  call("POST", "/api/collections/1/items", 422, R"({})");
  // No collection row: the first insert fails on the reference, an empty add succeeds.
  EXPECT_EQ(items(404, "POST", "/items", json::array({1}), 500)["detail"].get<std::string>().rfind(
                "Database error: ", 0),
            0u);
  EXPECT_EQ(items(404, "POST", "/items", json::array())["added"], 0);
}

TEST_F(CollectionRoutes, ReadPagesItemsFromVisibleDirectories) {
  // Directory 3 is open to LAN peers and to the family lock, directory 5 to neither. The viewers
  // at the end of the test depend on this difference.
  main_sql(
      "INSERT INTO watch_directories (id, path, lan_visible, family_safe) VALUES (3, '/a', 1, 1), "
      "(5, '/b', 0, 0);");
  add_image(5, 12, "x");
  add_image(3, 13);
  // Sets a mix of present and missing values, so that the full comparison below shows how a NULL
  // height comes out as null.
  dir_sql(3,
          "UPDATE images SET width = 640, height = NULL, duration = 2.5, is_favorite = 1 WHERE id "
          "= 13;");
  const auto c = create("c");
  items(c, "POST", "/items", {12, 13, 14});

  json all = get("/api/collections/" + std::to_string(c));
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["per_page"], 50);
  EXPECT_FALSE(all["has_more"]);
  // The count includes 14, which names no picture, so it agrees with the number of entries shown.
  EXPECT_EQ(all["item_count"], 3);
  // The cover URL is given in the listing and not when a single collection is read.
  EXPECT_FALSE(all.contains("cover_thumbnail_url"));
  ASSERT_EQ(all["images"].size(), 3u);
  EXPECT_EQ(all["images"][0]["directory_id"], 5);
  const std::string lib = library().uuid;
  EXPECT_EQ(
      all["images"][1],
      (json{{"id", 13},
            {"filename", "f13.png"},
            {"file_hash", "h13"},
            {"width", 640},
            {"height", nullptr},
            {"file_size", nullptr},
            {"duration", 2.5},
            {"rating", "pg"},
            {"is_favorite", true},
            {"view_count", 0},
            {"library_id", lib},
            {"directory_id", 3},
            {"thumbnail_url",
             "/api/images/13/thumbnail?directory_id=3&library_id=" + lib + "&file_hash=h13"},
            {"url", "/api/images/13/file?directory_id=3&library_id=" + lib + "&file_hash=h13"}}));
  // 14 names no picture yet: kept by its id alone, shown as unresolved.
  EXPECT_EQ(
      all["images"][2],
      (json{{"id", 14}, {"library_id", nullptr}, {"directory_id", nullptr}, {"unresolved", true}}));

  // The page and per_page here are those expected in the answer, after the requested values have
  // been brought into range.
  struct Paging {
    std::string query;
    std::int64_t page, per_page;
    std::vector<std::int64_t> ids;
    bool has_more;
  };
  // Values below 1 become 1, and a per_page of 500 becomes 200. A full page sets has_more: three
  // ids at per_page 3 answer true, and page 2 is then empty and answers false.
  for (const Paging& p : std::vector<Paging>{{"?page=0&per_page=0", 1, 1, {12}, true},
                                             {"?page=-3&per_page=-1", 1, 1, {12}, true},
                                             {"?page=2&per_page=1", 2, 1, {13}, true},
                                             {"?page=1&per_page=3", 1, 3, {12, 13, 14}, true},
                                             {"?page=2&per_page=3", 2, 3, {}, false},
                                             {"?per_page=500", 1, 200, {12, 13, 14}, false}}) {
    SCOPED_TRACE(p.query);
    json r = get("/api/collections/" + std::to_string(c) + p.query);
    EXPECT_EQ(r["page"], p.page);
    EXPECT_EQ(r["per_page"], p.per_page);
    EXPECT_EQ(r["has_more"], p.has_more);
    EXPECT_EQ(item_ids(c, p.query), p.ids);
  }

  // A LAN peer, or the family lock, hides directory 5: its image shows by address alone.
  for (const auto& viewer :
       {services::Viewer::of("192.168.1.20", false), services::Viewer::of("127.0.0.1", true)}) {
    // The store is called directly because the test's own connections are from the local machine
    // and could not play a LAN peer. The hidden item stays in the list, so the places of the
    // others do not shift.
    auto hidden = read_collection(registry(), viewer, c, std::nullopt, std::nullopt);
    ASSERT_TRUE(hidden);
    EXPECT_EQ((*hidden)["images"][0], (json{{"id", 12}, {"library_id", lib}, {"directory_id", 5}}));
    EXPECT_EQ((*hidden)["images"][1]["id"], 13);
    EXPECT_TRUE((*hidden)["images"][1].contains("url"));
  }
  // The cover is now an image in the hidden directory, so the LAN viewer gets no thumbnail URL for
  // it.
  call("PATCH", "/api/collections/" + std::to_string(c), 200, R"({"cover_image_id":12})");
  auto listed = list_collections(registry(), services::Viewer::of("192.168.1.20", false));
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)["collections"][0]["cover_thumbnail_url"].is_null());
}

TEST_F(CollectionRoutes, ItemsAndCoversNameTheirPictureByAddress) {
  main_sql("INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b');");
  // Both directories hold an image with id 1, so the id alone does not say which picture is meant.
  // The second one gets its own name and hash to tell them apart.
  add_image(1, 1);
  add_image(2, 1);
  dir_sql(2, "UPDATE images SET filename = 'second.png', file_hash = 's1' WHERE id = 1;");
  const std::string lib = library().uuid;
  const auto c = create("c");
  const std::string base = "/api/collections/" + std::to_string(c);

  // The second folder's picture is the one shown, and the cover.
  EXPECT_EQ(call("POST", base + "/items", 200,
                 R"({"items":[{"library_id":"primary","directory_id":2,"image_id":1}]})"),
            (json{{"success", true}, {"added", 1}}));
  json read = get(base);
  ASSERT_EQ(read["images"].size(), 1u);
  EXPECT_EQ(read["images"][0]["filename"], "second.png");
  EXPECT_EQ(read["images"][0]["directory_id"], 2);
  // The request said "primary", but the answer names the library by its uuid.
  EXPECT_EQ(read["cover_library_id"], lib);
  EXPECT_EQ(read["cover_directory_id"], 2);
  json listed = get("/api/collections")["collections"][0];
  EXPECT_EQ(listed["cover_thumbnail_url"],
            "/api/images/1/thumbnail?directory_id=2&library_id=" + lib + "&file_hash=s1");

  // A bare id that both folders hold is refused, as a cover too; nothing changes.
  for (const auto& [method, path, body] :
       {std::tuple{"POST", "/items", R"({"image_ids":[1]})"},
        std::tuple{"PATCH", "", R"({"cover_image_id":1})"},
        std::tuple{"DELETE", "/items", R"({"image_ids":[1]})"}}) {
    // The three requests give the same 400, so adding, setting a cover and removing treat an
    // ambiguous id alike.
    EXPECT_EQ(call(method, base + path, 400, body),
              (json{{"detail", "Image id 1 names images in several directories"}}));
  }
  EXPECT_EQ(column(c, "item_count"), "1");

  // The first folder's picture of the same id is another item; failures are listed per item.
  const json added = call("POST", base + "/items", 200, R"({"items":[
      {"directory_id":1,"image_id":1},
      {"directory_id":2,"image_id":1},
      {"directory_id":9,"image_id":1},
      {"library_id":"gone","directory_id":1,"image_id":1},
      {"directory_id":1,"image_id":404}]})");
  // Of the five entries one is added. The second is already in the collection, which is neither an
  // addition nor an error, and the other three fail without stopping the rest.
  EXPECT_EQ(added["added"], 1);
  ASSERT_EQ(added["errors"].size(), 3u);
  EXPECT_EQ(added["errors"][0]["error"], "Not found: Directory not found");
  EXPECT_EQ(added["errors"][1]["error"], "Not found: Library 'gone' not found or not mounted");
  // An error repeats the address as it was sent, so a library that was left out appears as null.
  EXPECT_EQ(added["errors"][2], (json{{"directory_id", 1},
                                      {"error", "Not found: Image not found"},
                                      {"id", 404},
                                      {"library_id", nullptr}}));
  EXPECT_EQ(column(c, "item_count"), "2");

  // Reorder and remove act on the addressed item alone; the cover moves by address.
  call("PATCH", base + "/items/reorder", 200, R"({"items":[{"directory_id":1,"image_id":1}]})");
  read = get(base);
  // The addressed item was added second, at position 2. Reordering gives it 0, which puts it
  // before the other item at position 1 although both have image id 1.
  EXPECT_EQ(read["images"][0]["directory_id"], 1);
  EXPECT_EQ(read["images"][1]["directory_id"], 2);
  call("PATCH", base, 200, R"({"cover":{"directory_id":1,"image_id":1}})");
  EXPECT_EQ(get("/api/collections")["collections"][0]["cover_thumbnail_url"],
            "/api/images/1/thumbnail?directory_id=1&library_id=" + lib + "&file_hash=h1");
  // Removes the item from directory 2 only. The item left over is the picture from directory 1
  // with the same id.
  EXPECT_EQ(call("DELETE", base + "/items", 200, R"({"items":[{"directory_id":2,"image_id":1}]})"),
            (json{{"success", true}}));
  read = get(base);
  ASSERT_EQ(read["images"].size(), 1u);
  EXPECT_EQ(read["images"][0]["filename"], "f1.png");
  EXPECT_EQ(read["item_count"], 1);
}

TEST_F(CollectionRoutes, KeptIdsArePlacedOnceAndNeverRebound) {
  main_sql("INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b');");
  // Sets up the three cases for a bare id: 5 is in one directory, 6 is in two, and 7 is in none.
  add_image(1, 5);
  add_image(1, 6);
  add_image(2, 6);
  const std::string lib = library().uuid;
  // Rows as an older database keeps them after the schema change: ids without addresses.
  main_sql(
      "PRAGMA foreign_keys = OFF;"
      "INSERT INTO collections (id, name, item_count, cover_image_id, cover_checked) VALUES "
      "(1, 'old', 3, 6, 0);"
      "PRAGMA foreign_keys = ON;"
      "INSERT INTO collection_items (collection_id, image_id, sort_order, address_checked) VALUES "
      "(1, 5, 1, 0), (1, 6, 2, 0), (1, 7, 3, 0);");

  // Reading is what places the old rows. Id 5 has just one possible picture and gets its address,
  // while 6 and 7 stay unresolved.
  json read = get("/api/collections/1");
  ASSERT_EQ(read["images"].size(), 3u);
  EXPECT_EQ(read["images"][0]["url"],
            "/api/images/5/file?directory_id=1&library_id=" + lib + "&file_hash=h5");
  const json unresolved6 = {
      {"id", 6}, {"library_id", nullptr}, {"directory_id", nullptr}, {"unresolved", true}};
  EXPECT_EQ(read["images"][1], unresolved6);
  EXPECT_EQ(read["images"][2]["unresolved"], true);
  // The cover id 6 is as ambiguous as the item, so it keeps its number but gets no address.
  EXPECT_TRUE(read["cover_library_id"].is_null());
  EXPECT_EQ(read["cover_image_id"], 6);
  // The address found while reading is also written to the row, so it is not worked out again from
  // whatever the directories hold later.
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM collection_items WHERE image_id = 5 AND library_id = '" +
                     lib + "' AND directory_id = 1"),
            1);

  // Once directory 2 no longer holds 6, the item still names no picture: it is never bound
  // to the survivor. Id 7, which named nothing, is placed when a picture has it.
  dir_sql(2, "DELETE FROM image_files; DELETE FROM images;");
  // Directory 2 has lost its image 6 and now gets a 7, so both ids have exactly one candidate.
  // Only 7 is placed, because 6 was found ambiguous before and that result is kept.
  add_image(2, 7);
  read = get("/api/collections/1");
  EXPECT_EQ(read["images"][1], unresolved6);
  EXPECT_EQ(read["images"][2]["directory_id"], 2);
  // The cover follows the same rule and is not bound to the one image 6 that is left.
  EXPECT_TRUE(get("/api/collections")["collections"][0]["cover_thumbnail_url"].is_null());

  // An unresolved item is removed by naming it so.
  EXPECT_EQ(call("DELETE", "/api/collections/1/items", 200,
                 R"({"items":[{"image_id":6,"unresolved":true}]})"),
            (json{{"success", true}}));
  // The other two items keep their order, and the stored count follows the removal.
  EXPECT_EQ(item_ids(1), (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(column(1, "item_count"), "2");
}

}  // namespace
}  // namespace varnica::services::collections
