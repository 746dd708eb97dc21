// The tag routes through the real server over real databases; restricted viewers (LAN
// peers, the family lock) through the catalog itself, since the test client is localhost.
#include "app/state.hpp"
#include "routes/library_server_fixture.hpp"
#include "services/tags/catalog.hpp"

#include <filesystem>

namespace varnica::services::tags {
namespace {

using nlohmann::json;

// Adds the tag rows to the library server fixture. In the tests below, a number after the path is
// the status the request must answer with.
class TagRoutes : public test::LibraryServerTest {
 protected:
  // Keeps the order of the answer, so comparing the result checks the sorting as well as the
  // content.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["name"]);
    return out;
  }
  // Ids follow the insert order, so blonde_hair is 4. Counts, dates and names rank the tags
  // differently, which lets a test tell the sorts apart, and long_hair and long-hair differ in
  // just the character that LIKE's "_" matches.
  void seed() {
    main_sql(
        "INSERT INTO tags (name, category, post_count, created_at) VALUES "
        "('long_hair', 'general', 900, '2024-01-01 00:00:00'),"
        "('long-hair', 'general', 5, '2024-01-02 00:00:00'),"
        "('long', 'general', 50, '2024-01-03 00:00:00'),"
        "('blonde_hair', 'character', 1200, '2024-01-04 00:00:00'),"
        "('x50y', 'artist', 1, '2024-01-05 00:00:00');");
  }
};

TEST_F(TagRoutes, ListFiltersSortsAndPages) {
  seed();
  // Without a sort the highest post_count comes first: 1200, 900, 50, 5, 1.
  json all = get("/api/tags");
  EXPECT_EQ(names(all["tags"]), (std::vector<std::string>{"blonde_hair", "long_hair", "long", "long-hair", "x50y"}));
  EXPECT_EQ(all["total"], 5);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["per_page"], 50);
  EXPECT_EQ(all["tags"][0], (json{{"id", 4}, {"name", "blonde_hair"}, {"category", "character"}, {"post_count", 1200}}));

  // A space becomes "_", which LIKE takes for any one character; "%" is not escaped either.
  EXPECT_EQ(names(get("/api/tags?q=Long%20Hair&sort=name")["tags"]),
            (std::vector<std::string>{"long-hair", "long_hair"}));
  // An empty q means no filter, unlike an empty category, which is refused below.
  EXPECT_EQ(get("/api/tags?q=")["total"], 5);
  // The match may lie anywhere in the name: 50 sits in the middle of x50y. Taken literally, the
  // "%" would match none of the names.
  EXPECT_EQ(names(get("/api/tags?q=50%25")["tags"]), (std::vector<std::string>{"x50y"}));
  EXPECT_EQ(names(get("/api/tags?category=character")["tags"]), (std::vector<std::string>{"blonde_hair"}));
  // The filters combine, and the total counts what is left: blonde_hair contains "hair" but is a
  // character tag.
  EXPECT_EQ(get("/api/tags?q=hair&category=general")["total"], 2);

  EXPECT_EQ(names(get("/api/tags?sort=newest&per_page=2")["tags"]), (std::vector<std::string>{"x50y", "blonde_hair"}));
  EXPECT_EQ(get("/api/tags?sort=Name")["tags"][0]["name"], "blonde_hair");
  // An unknown sort is not refused. The oldest tag is long_hair, yet blonde_hair leads, so the
  // order falls back to the count.
  EXPECT_EQ(get("/api/tags?sort=oldest")["tags"][0]["name"], "blonde_hair");

  struct Paging {
    std::string query;
    std::int64_t page, per_page;
    std::size_t rows;
  };
  // A page below 1 becomes 1, and per_page is held between 1 and 200. Page 3 of 2 holds the fifth
  // tag alone, and a page past the end is empty with the total unchanged. With the largest page,
  // (page - 1) * 200 does not fit in 64 bits, and the answer must still be an empty page.
  for (const Paging& c : std::vector<Paging>{{"page=0", 1, 50, 5},
                                             {"page=-4&per_page=0", 1, 1, 1},
                                             {"per_page=-1", 1, 1, 1},
                                             {"per_page=500", 1, 200, 5},
                                             {"page=3&per_page=2", 3, 2, 1},
                                             {"page=9", 9, 50, 0},
                                             {"page=9223372036854775807&per_page=200", INT64_MAX, 200, 0}}) {
    SCOPED_TRACE(c.query);
    json r = get("/api/tags?" + c.query);
    EXPECT_EQ(r["page"], c.page);
    EXPECT_EQ(r["per_page"], c.per_page);
    EXPECT_EQ(r["tags"].size(), c.rows);
    EXPECT_EQ(r["total"], 5);
  }

  EXPECT_EQ(get("/api/tags?category=General", 400), (json{{"detail", "Invalid category: General"}}));
  EXPECT_EQ(get("/api/tags?category=", 400), (json{{"detail", "Invalid category: "}}));
  // A value that cannot be parsed fails before the route's own checks, and the answer is a plain
  // text instead of an object with "detail".
  EXPECT_EQ(get("/api/tags?page=x", 400).get<std::string>().rfind("Failed to deserialize query string", 0), 0u);
  get("/api/tags?sort=a&sort=b", 400);
  EXPECT_EQ(get("/api/tags?library_id=primary")["total"], 5);
  EXPECT_EQ(get("/api/tags?library_id=" + library().uuid)["total"], 5);
  EXPECT_EQ(get("/api/tags?library_id=nope", 404), (json{{"detail", "Library 'nope' not found or not mounted"}}));
}

TEST_F(TagRoutes, RestrictedViewersSeeOnlyTagsOfVisibleImages) {
  // Folder 1 is open to the LAN and family-safe, 2 is neither, 3 is open to the LAN only, and 4 is
  // both but stores its images in the main database.
  main_sql(
      "INSERT INTO watch_directories (id, path, lan_visible, family_safe, storage) VALUES (1, "
      "'/a', 1, 1, NULL),"
      " (2, '/b', 0, 0, NULL), (3, '/c', 1, 0, NULL), (4, '/no-db', 1, 1, 'main');"
      "INSERT INTO tags (id, name, post_count) VALUES (1, 'shared', 10), (2, 'hidden_only', 99), "
      "(3, 'adult', 50);");
  add_image(1, 1, "pg");
  add_image(1, 2, "x");
  add_image(2, 1, "pg");
  add_image(3, 1, "pg13");
  // Image ids belong to their folder, so image 1 here, in folder 2 and in folder 3 are three
  // pictures, while tag ids refer to the one tags table of the main database.
  dir_sql(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1), (2, 1), (2, 3);");
  dir_sql(2, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1), (1, 2);");
  dir_sql(3, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1);");
  // Directory 4 keeps its images in the main database, which also holds one of hidden 2.
  main_sql(
      "INSERT INTO images (id, filename, file_hash, rating) VALUES "
      "(50, 'm', 'hm', 'pg'), (51, 'h', 'hh', 'pg');"
      "INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES "
      "(50, '/no-db/m.png', 4), (51, '/b/h.png', 2);"
      "INSERT INTO image_tags (image_id, tag_id) VALUES (50, 1), (51, 2);");
  const auto& reg = server_.state().libraries;
  const Viewer lan = Viewer::of("192.168.1.20", false);

  // For the LAN viewer `shared` counts two images in folder 1, one in folder 3 and image 50 of
  // folder 4. Its image in folder 2 is left out, and `hidden_only`, found in folder 2 alone,
  // disappears from the total too.
  auto page = list_tags(reg, lan, {});
  ASSERT_TRUE(page) << page.error().message();
  // Stored counts order the page; the shown counts are the visible ones (1+1+1+1 and 1).
  EXPECT_EQ((*page)["total"], 2);
  EXPECT_EQ(
      (*page)["tags"],
      (json::array({{{"id", 3}, {"name", "adult"}, {"category", "general"}, {"post_count", 1}},
                    {{"id", 1}, {"name", "shared"}, {"category", "general"}, {"post_count", 4}}})));
  // Directory 4 has no database: none is made for it.
  EXPECT_FALSE(std::filesystem::exists(library().directory_dbs.directories_dir() / "4.db"));

  // The family lock keeps pg and pg13 images of family-safe directories, even on localhost.
  auto family = list_tags(reg, Viewer::of("127.0.0.1", true), {});
  ASSERT_TRUE(family);
  // What remains of `shared` is image 1 of folder 1 and image 50 of folder 4: image 2 is rated x,
  // and folder 3 is not family-safe despite its pg13 picture. `adult` is used only on the x image
  // and drops out.
  EXPECT_EQ(
      (*family)["tags"],
      (json::array({{{"id", 1}, {"name", "shared"}, {"category", "general"}, {"post_count", 2}}})));

  // Autocomplete keeps the stored count and still hides what is not visible.
  auto suggestions = autocomplete_tags(reg, lan, "h", std::nullopt, std::nullopt);
  ASSERT_TRUE(suggestions);
  // "h" also begins `hidden_only`, which would come first as a prefix match with the higher count
  // if it were not filtered out.
  EXPECT_EQ(*suggestions, (json::array({{{"name", "shared"}, {"category", "general"}, {"post_count", 10}}})));

  // A public peer sees no directory here: empty answers, but a bad category or library first.
  const Viewer outside = Viewer::of("8.8.8.8", false);
  auto none = list_tags(reg, outside, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (json{{"tags", json::array()}, {"total", 0}, {"page", 1}, {"per_page", 50}}));
  EXPECT_EQ(*autocomplete_tags(reg, outside, "s", std::nullopt, std::nullopt), json::array());
  TagListQuery bad;
  // The input is checked before the viewer's folders, so a viewer who sees nothing still gets the
  // error and not an empty page.
  bad.category = "Meta";
  EXPECT_EQ(list_tags(reg, outside, bad).error().message(), "Invalid category: Meta");
  bad = {};
  bad.library_id = "elsewhere";
  EXPECT_EQ(list_tags(reg, outside, bad).error().status(), 404);
}

TEST_F(TagRoutes, AutocompletePutsPrefixMatchesFirst) {
  seed();
  // Names that start with the text come first, by count: 900, 50, 5. Then blonde_hair, which has
  // "lon" inside, follows in spite of its 1200.
  EXPECT_EQ(names(get("/api/tags/autocomplete?q=lon")), (std::vector<std::string>{"long_hair", "long", "long-hair", "blonde_hair"}));
  EXPECT_EQ(get("/api/tags/autocomplete?q=Lon"), get("/api/tags/autocomplete?q=lon"));
  EXPECT_EQ(get("/api/tags/autocomplete?q=lon")[0], (json{{"name", "long_hair"}, {"category", "general"}, {"post_count", 900}}));
  // A single space counts as a given q and matches all five tags, whereas an empty q is refused
  // below.
  EXPECT_EQ(get("/api/tags/autocomplete?q=%20").size(), 5u);
  // A limit below 1 is raised to 1.
  EXPECT_EQ(get("/api/tags/autocomplete?q=lon&limit=0").size(), 1u);
  EXPECT_EQ(get("/api/tags/autocomplete?q=lon&limit=-3").size(), 1u);
  EXPECT_EQ(get("/api/tags/autocomplete?q=zzz"), json::array());

  // Sixty matching tags exceed both the default limit of 10 and the cap of 50, so the two sizes
  // below come from the limits and not from the data.
  main_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
           "INSERT INTO tags (name) SELECT 'bulk' || i FROM n;");
  EXPECT_EQ(get("/api/tags/autocomplete?q=bulk").size(), 10u);
  EXPECT_EQ(get("/api/tags/autocomplete?q=bulk&limit=100").size(), 50u);

  // An empty q reaches the route, which answers with its own detail; a missing q already fails
  // while the query is parsed and gets a plain text.
  EXPECT_EQ(get("/api/tags/autocomplete?q=", 400), (json{{"detail", "Query parameter 'q' is required"}}));
  EXPECT_NE(get("/api/tags/autocomplete", 400).get<std::string>().find("missing field `q`"), std::string::npos);
  get("/api/tags/autocomplete?q=a&library_id=nope", 404);
}

TEST_F(TagRoutes, DetailAndCategoryUseTheNormalisedName) {
  // 'Upper' is stored with a capital and the third name holds a real tab, to show what the lookup
  // changes in a requested name and what it leaves.
  main_sql("INSERT INTO tags (name, category, post_count, created_at) VALUES ('blue_sky', 'general', 7, "
           "'2024-05-01 10:00:00'), ('Upper', 'general', 1, '2024-05-01 10:00:00'), ('tab\tname', 'meta', 0, "
           "'2024-05-01 10:00:00');");
  const json blue = {{"category", "general"}, {"created_at", "2024-05-01 10:00:00"}, {"id", 1}, {"name", "blue_sky"}, {"post_count", 7}};
  EXPECT_EQ(get("/api/tags/Blue%20Sky"), blue);
  EXPECT_EQ(get("/api/tags/BLUE_SKY?library_id=primary"), blue);
  EXPECT_EQ(get("/api/tags/blue_sky?library_id=" + library().uuid), blue);
  // The requested name is lowercased but the stored one is not, so a tag stored with a capital
  // cannot be reached by this route.
  EXPECT_EQ(get("/api/tags/Upper", 404), (json{{"detail", "Tag not found"}}));
  // The tab is left as it is; a space would have become "_".
  EXPECT_EQ(get("/api/tags/tab%09name")["category"], "meta");
  // An empty library_id is looked up as a name and is not treated as left out.
  EXPECT_EQ(get("/api/tags/blue_sky?library_id=", 404), (json{{"detail", "Library '' not found or not mounted"}}));
  // The static routes win over the tag name segment.
  EXPECT_TRUE(get("/api/tags/stats/overview").contains("top_tags"));

  EXPECT_EQ(call("PATCH", "/api/tags/Blue%20Sky/category?category=artist"), (json{{"category", "artist"}, {"name", "blue_sky"}}));
  EXPECT_EQ(get("/api/tags/blue_sky")["category"], "artist");
  // Setting the category the tag already has succeeds; an unchanged value must not be taken for a
  // missing tag.
  EXPECT_EQ(call("PATCH", "/api/tags/blue_sky/category?category=artist")["category"], "artist");
  EXPECT_EQ(call("PATCH", "/api/tags/blue_sky/category?category=General", 400), (json{{"detail", "Invalid category: General"}}));
  call("PATCH", "/api/tags/blue_sky/category?category=meta&library_id=nope", 404);
  // The category is checked before the library: with both wrong the answer is 400, while a good
  // category with the same library gives 404 above.
  call("PATCH", "/api/tags/blue_sky/category?category=Meta&library_id=nope", 400);
  // The category is read from the query alone, so one sent in the body does not count.
  call("PATCH", "/api/tags/blue_sky/category", 400, R"({"category":"meta"})");
  EXPECT_EQ(call("PATCH", "/api/tags/missing/category?category=meta", 404), (json{{"detail", "Tag not found"}}));
  // The change for the missing tag must not have added a row.
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags"), 3);

  // 2147483648 is one more than a signed 32-bit number can hold. The read has to fail with an
  // error and not return a wrapped negative count.
  main_sql("UPDATE tags SET post_count = 2147483648 WHERE name = 'blue_sky';");
  EXPECT_EQ(get("/api/tags/blue_sky", 500)["detail"].get<std::string>().rfind("Database error: ", 0), 0u);
}

TEST_F(TagRoutes, StatisticsCountEveryTag) {
  // With no tags the fields are still there, as an empty object, an empty list and zero.
  EXPECT_EQ(get("/api/tags/stats/overview"), (json{{"by_category", json::object()}, {"top_tags", json::array()}, {"total", 0}}));
  // Tag t1 has count 10 and t12 has 120; t3, with 30, is the single artist.
  main_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
           "INSERT INTO tags (name, category, post_count) SELECT 't' || i, CASE WHEN i = 3 THEN 'artist' ELSE "
           "'general' END, i * 10 FROM n;");
  // Uses the client directly because the raw text matters here: it shows the order in which keys
  // are written, which a parsed object would not.
  auto r = server_.client().get("/api/tags/stats/overview?library_id=primary");
  EXPECT_EQ(r.body.rfind(R"({"by_category":{"artist":1,"general":11},"top_tags":[{"count":120,"name":"t12"},)", 0), 0u) << r.body;
  json stats = r.json();
  EXPECT_EQ(stats["total"], 12);
  // Has to stop the test on failure, since the next line reads the tenth entry. Of the twelve tags
  // the list keeps counts 120 down to 30, so t3 is last and t2 and t1 are cut.
  ASSERT_EQ(stats["top_tags"].size(), 10u);
  EXPECT_EQ(stats["top_tags"][9], (json{{"count", 30}, {"name", "t3"}}));
  get("/api/tags/stats/overview?library_id=nope", 404);
}

}  // namespace
}  // namespace varnica::services::tags
