// Favourite flags with the cached count, and ratings across directory databases and the
// main database, through the real server; hidden directories through the whole router.
#include "routes/app_router.hpp"
#include "routes/images/library_routes_fixture.hpp"

#include <thread>

namespace varnica::routes::images {
namespace {

using nlohmann::json;

// Both directories hold images 1 and 2 under the same ids but with other hashes, so a write that
// reaches the wrong database shows up in the other one. Image 3 is in the main database only.
class FavoriteRatingRoutes : public test::LibraryRoutesTest {
 protected:
  void SetUp() override {
    // The cached counts deliberately disagree with the flags: each directory has one favourite,
    // but the counts start at 0 and 5. A change must therefore move the count by one; a recount
    // would give other numbers.
    main_sql(
        "INSERT INTO watch_directories (id, path, name, favorited_count) VALUES (1, '/a', 'a', "
        "0), (2, '/b', 'b', 5);"
        "INSERT INTO images (id, filename, file_hash, rating) VALUES (3, 'legacy.png', 'm3', "
        "'pg');");
    for (int dir : {1, 2}) {
      dir_sql(dir,
              "INSERT INTO images (id, filename, file_hash, is_favorite) VALUES (1, 'one', 'h" +
                  std::to_string(dir) + "1', 0), (2, 'two', 'h" + std::to_string(dir) +
                  "2', 1);");
    }
  }
  std::string favorite(int dir, int id) {
    return dir_text(dir, "SELECT is_favorite FROM images WHERE id = " + std::to_string(id));
  }
  std::string count(int dir) {
    return main_text("SELECT favorited_count FROM watch_directories WHERE id = " +
                     std::to_string(dir));
  }
  std::string rating(int dir, int id) {
    return dir_text(dir, "SELECT rating FROM images WHERE id = " + std::to_string(id));
  }
};

// The toggle takes its address from the query and the patch from the body, and they refuse an
// unknown directory with different messages.
TEST_F(FavoriteRatingRoutes, ToggleFlipsWithoutTheCountAndPatchMovesItOnce) {
  auto client = server_.client();
  const std::string toggle = "/api/images/1/favorite?directory_id=1&library_id=primary";
  EXPECT_EQ(client.post(toggle, "").body, R"({"is_favorite":true})");
  EXPECT_EQ(client.post(toggle, "").body, R"({"is_favorite":false})");
  // The two toggles cancel out, so the patches below start from a cleared flag and a count of 0.
  EXPECT_EQ(count(1), "0");
  EXPECT_EQ(detail(client.post("/api/images/1/favorite", "")), "directory_id is required");
  EXPECT_EQ(detail(client.post("/api/images/1/favorite?directory_id=1", "")),
            "library_id is required");
  EXPECT_EQ(detail(client.post("/api/images/1/favorite?directory_id=7&library_id=primary", "")),
            "Directory not found");
  EXPECT_EQ(detail(client.post("/api/images/9/favorite?directory_id=1&library_id=primary", "")),
            "Image not found");

  auto patch = [&](int id, const std::string& body) {
    return client.patch("/api/images/" + std::to_string(id) + "/favorite", body);
  };
  EXPECT_EQ(patch(1, R"({"directory_id":1,"is_favorite":true})").body,
            R"({"image_id":1,"is_favorite":true})");
  EXPECT_EQ(count(1), "1");
  // A null library_id is accepted like a missing one, and setting a flag that is already set
  // succeeds.
  EXPECT_EQ(patch(1, R"({"directory_id":1,"library_id":null,"is_favorite":true})").status, 200);
  EXPECT_EQ(count(1), "1") << "no change, no count";
  EXPECT_EQ(patch(1, R"({"directory_id":1,"is_favorite":false})").status, 200);
  // Image 2 was a favourite from the start without being counted. The patch before this one took
  // the count from 1 to 0, so clearing this flag would give -1 without a floor.
  EXPECT_EQ(patch(2, R"({"directory_id":1,"is_favorite":false})").status, 200);
  EXPECT_EQ(count(1), "0") << "never below 0";
  EXPECT_EQ(favorite(2, 1), "0") << "the same id in the other directory is another image";
  EXPECT_EQ(detail(patch(1, R"({"directory_id":7,"is_favorite":true})")),
            "Directory database not found");
  // A refused patch must not leave a new database file behind.
  EXPECT_FALSE(std::filesystem::exists(library().directory_dbs.directories_dir() / "7.db"));
  EXPECT_EQ(patch(1, R"({"is_favorite":true})").status, 422);

  // Many concurrent sets of one value move the count exactly once.
  std::vector<std::jthread> racers;
  // All eight threads set the same value, but only the one that really changes the flag may add to
  // the count: 5 becomes 6, not 13.
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] { patch(1, R"({"directory_id":2,"is_favorite":true})"); });
  }
  // Destroying a jthread joins it, so every request has finished before the count is read.
  racers.clear();
  EXPECT_EQ(count(2), "6");
}

TEST_F(FavoriteRatingRoutes, UnfavoriteClearsInOrderAndStopsAtTheFirstFailure) {
  auto client = server_.client();
  auto items = [](const std::vector<std::pair<int, int>>& list) {
    json a = json::array();
    for (auto [d, i] : list) a.push_back({{"directory_id", d}, {"image_id", i}});
    return json{{"items", a}}.dump();
  };
  // "updated" counts the items handled, not the flags changed: the repeat and the never flagged
  // image 1 are included, giving 3. Only one flag really changes, so the count goes from 5 to 4.
  EXPECT_EQ(client.post("/api/images/curation/unfavorite", items({{2, 2}, {2, 2}, {1, 1}})).body,
            R"({"updated":3})");
  EXPECT_EQ(favorite(2, 2), "0");
  EXPECT_EQ(count(2), "4");
  dir_sql(1, "UPDATE images SET is_favorite = 1");
  // Image 9 is missing in the middle. The item before it stays cleared, as there is no rollback,
  // and the one after it is never reached.
  auto failed = client.post("/api/images/curation/unfavorite", items({{1, 1}, {1, 9}, {1, 2}}));
  EXPECT_EQ(detail(failed), "Image not found");
  EXPECT_EQ(favorite(1, 1), "0");
  EXPECT_EQ(favorite(1, 2), "1");
  EXPECT_EQ(client.post("/api/images/curation/unfavorite", items({})).body, R"({"updated":0})");
  // One item over the limit. The size is checked before any work, so the flag of image 2 is still
  // set afterwards.
  std::vector<std::pair<int, int>> many(401, {1, 2});
  EXPECT_EQ(detail(client.post("/api/images/curation/unfavorite", items(many))),
            "At most 400 items may be updated");
  EXPECT_EQ(favorite(1, 2), "1");
  many.pop_back();
  // Exactly 400 is allowed, and all 400 repeats of one image count as updated.
  EXPECT_EQ(client.post("/api/images/curation/unfavorite", items(many)).body,
            R"({"updated":400})");
}

// With a directory_id only that database is tried. Without one, the id must belong to a single
// picture, which may be in the main database.
TEST_F(FavoriteRatingRoutes, RatingGoesToTheNamedOrTheOneHoldingDatabase) {
  auto client = server_.client();
  // The rating and the address travel in the query, so the body stays empty.
  auto rate = [&](const std::string& target) { return client.patch(target, ""); };
  EXPECT_EQ(rate("/api/images/1/rating?rating=x&directory_id=2").body, R"({"rating":"x"})");
  EXPECT_EQ(rating(2, 1), "x");
  EXPECT_EQ(rating(1, 1), "pg");
  EXPECT_EQ(detail(rate("/api/images/9/rating?rating=x&directory_id=2")), "Image not found");
  // An unknown directory is reported here as a missing image, unlike in the favourite routes.
  EXPECT_EQ(detail(rate("/api/images/1/rating?rating=x&directory_id=7")), "Image not found");
  EXPECT_FALSE(std::filesystem::exists(library().directory_dbs.directories_dir() / "7.db"));

  // No directory: an id that both directories hold names no single picture; one that only
  // the main database holds is written there.
  auto ambiguous = rate("/api/images/2/rating?rating=r&library_id=primary");
  EXPECT_EQ(ambiguous.status, 400);
  EXPECT_EQ(detail(ambiguous), "Image id 2 names images in several directories");
  // The directory rows were inserted without a rating, so "pg" is the column's default and shows
  // that neither was written.
  EXPECT_EQ(rating(1, 2), "pg");
  EXPECT_EQ(rating(2, 2), "pg");
  EXPECT_EQ(rate("/api/images/3/rating?rating=xxx").status, 200);
  EXPECT_EQ(main_text("SELECT rating FROM images WHERE id = 3"), "xxx");
  EXPECT_EQ(detail(rate("/api/images/4/rating?rating=x")), "Image not found");

  // Ratings are matched exactly: upper case, an empty value and a trailing space all fail. The
  // space is sent as %20 and comes back decoded in the message.
  for (const char* bad : {"PG", "", "pg "}) {
    auto r = rate(std::string("/api/images/1/rating?directory_id=1&rating=") +
                  (std::string(bad) == "pg " ? "pg%20" : bad));
    EXPECT_EQ(detail(r), std::string("Invalid rating: ") + bad);
  }
  EXPECT_EQ(rate("/api/images/1/rating?directory_id=1").status, 400);
  EXPECT_EQ(detail(rate("/api/images/1/rating?rating=x&library_id=nope")),
            "Library 'nope' not found or not mounted");
}

TEST_F(FavoriteRatingRoutes, HiddenDirectoriesAreNotChanged) {
  main_sql("UPDATE watch_directories SET family_safe = 0 WHERE id = 2");
  // From here directory 2 is hidden. The three requests that name it get the answers the other
  // tests get for directory 7, which does not exist.
  server_.state().family_mode_locked = true;
  auto client = server_.client();
  EXPECT_EQ(detail(client.post("/api/images/1/favorite?directory_id=2&library_id=primary", "")),
            "Directory not found");
  EXPECT_EQ(detail(client.patch("/api/images/1/favorite", R"({"directory_id":2,"is_favorite":true})")),
            "Directory database not found");
  EXPECT_EQ(detail(client.patch("/api/images/1/rating?rating=x&directory_id=2", "")),
            "Image not found");
  // Image 2 without a directory: a hidden holder still makes the id ambiguous.
  EXPECT_EQ(client.patch("/api/images/2/rating?rating=r", "").status, 400);
  // Read from the databases directly, so a write that was made despite the error answer would
  // still be seen.
  EXPECT_EQ(rating(1, 2), "pg");
  EXPECT_EQ(rating(2, 2), "pg");
  EXPECT_EQ(favorite(2, 1), "0");
  // The legacy row has no file in a visible directory.
  EXPECT_EQ(detail(client.patch("/api/images/3/rating?rating=r", "")), "Image not found");
}

}  // namespace
}  // namespace varnica::routes::images
