/*
 * Checks the answers of the folder listing and the single-folder form by sending requests through
 * a DirectoryFixture and comparing JSON, status or raw text. Rows are inserted straight into the
 * database, so each test picks its own counts and flags instead of scanning files. Some targets
 * carry literal ids such as 2, which rely on the order of the inserts before them.
 */
#include "app/state.hpp"
#include "db/library.hpp"
#include "routes/directories/directory_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::directories {
namespace {

using http::Method;

// Keeps the order of the answer, so a comparison checks sorting as well as content. The conversion
// to a string throws on a null name, so listed rows need a text name even where the column is
// unset.
std::vector<std::string> names_of(const nlohmann::json& answer) {
  std::vector<std::string> names;
  for (const auto& d : answer["directories"]) names.push_back(d["name"]);
  return names;
}

TEST(DirectoryListing, ListFormCountsNamesAndOrder) {
  DirectoryFixture f;
  EXPECT_EQ(f.call(Method::Get, "/api/directories").json(),
            nlohmann::json::parse(R"({"directories":[]})"));
  // A real folder on disk, so this row reports path_exists as true; the /gone paths below report
  // false.
  const auto existing = f.files.path().string();
  const std::int64_t img10_id =
      f.insert_row("path, name, image_count, tagged_count, favorited_count, age_detected_count",
                   "'" + existing + "', 'img10', 3, 1, 2, 2");
  // Its pending tag tasks count; a running one and another folder's do not.
  for (const auto& [status, directory] : {std::pair{"pending", img10_id}, {"pending", img10_id},
                                          {"processing", img10_id}, {"pending", img10_id + 9}}) {
    // The folder is named only inside the JSON payload, not in a column of its own. Of the four
    // tasks, the two pending ones for img10 give the expected count of 2.
    f.exec(std::string("INSERT INTO task_queue (task_type, status, payload) VALUES ('tag', '") +
           status + "', '{\"image_id\":1,\"directory_id\":" + std::to_string(directory) + "}')");
  }
  // Five tagged out of zero images: the percentage must come out as 0.0 rather than divide by
  // zero.
  f.insert_row("path, name, image_count, tagged_count", "'/gone/a', 'img2', 0, 5");
  // With no name stored, the listing shows the last path component, "Photos". One favorite in 8
  // images gives 12.5.
  f.insert_row("path, image_count, favorited_count", "'/gone/Photos', 8, 1");
  f.insert_row("path, name", "'/gone/x', '2023 Trip'");
  // SQLite keeps the text 'yes' in this column. The listing leaves such a row out and still
  // answers with the other four.
  f.exec("INSERT INTO watch_directories (path, enabled) VALUES ('/gone/bad', 'yes')");

  const auto answer = f.call(Method::Get, "/api/directories").json();
  // Numbers inside names compare by value, so img2 precedes img10, and case is ignored, so img10
  // precedes Photos. A plain byte sort would put "2023 Trip" first; here it comes after the
  // letters.
  EXPECT_EQ(names_of(answer),
            (std::vector<std::string>{"img2", "img10", "Photos", "2023 Trip"}));
  const auto& img10 = answer["directories"][1];
  // An exact member count, so adding or dropping a field in the listing has to be matched here.
  EXPECT_EQ(img10.size(), 25u);
  // 1 of 3 is rounded to one decimal, as is 2 of 3 to 66.7 below.
  EXPECT_EQ(img10["tagged_pct"], 33.3);
  EXPECT_EQ(img10["age_detected_pct"], 66.7);
  EXPECT_EQ(img10["pending_tag_tasks"], 2);
  EXPECT_EQ(img10["favorited_pct"], 66.7);
  EXPECT_EQ(img10["path_exists"], true);
  EXPECT_EQ(img10["library_id"], f.server.state().libraries.primary()->uuid);
  EXPECT_EQ(img10["uses_per_directory_db"], true);
  EXPECT_EQ(img10["metadata_format"], "auto");
  const auto& img2 = answer["directories"][0];
  EXPECT_EQ(img2["tagged_pct"], 0.0);
  EXPECT_EQ(img2["path_exists"], false);
  const auto& photos = answer["directories"][2];
  EXPECT_EQ(photos["tagged_count"], 0);
  EXPECT_EQ(photos["favorited_pct"], 12.5);
  EXPECT_EQ(photos["age_detected_pct"], 0.0);  // never counted
  EXPECT_EQ(photos["pending_tag_tasks"], 0);
  // The float form stays a float on the wire.
  EXPECT_NE(f.call(Method::Get, "/api/directories").body.find("\"tagged_pct\":0.0"),
            std::string::npos);
}

// What a caller sees depends on the peer address and on the family lock. Loopback sees every row,
// a LAN address needs lan_visible and a public one needs public_access; the lock then also drops
// rows that are not family_safe. The defaults of row d act as LAN visible, not public and family
// safe.
TEST(DirectoryListing, ZonesAndFamilyLock) {
  DirectoryFixture f;
  f.insert_row("path, name, public_access, lan_visible, family_safe", "'/a', 'a', 1, 1, 1");
  f.insert_row("path, name, public_access, lan_visible, family_safe", "'/b', 'b', 0, 0, 1");
  f.insert_row("path, name, public_access, lan_visible, family_safe", "'/c', 'c', 1, 1, 0");
  f.insert_row("path, name", "'/d', 'd'");  // the defaults
  struct Case {
    const char* peer;
    bool locked;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"127.0.0.1", false, {"a", "b", "c", "d"}},
      {"127.0.0.1", true, {"a", "b", "d"}},
      {"192.168.1.20", false, {"a", "c", "d"}},
      {"192.168.1.20", true, {"a", "d"}},
      {"8.8.8.8", false, {"a", "c"}},
      {"8.8.8.8", true, {"a"}},
  };
  for (const auto& c : cases) {
    // The lock is server state rather than part of a request, so it holds until it is set again.
    f.server.state().family_mode_locked = c.locked;
    EXPECT_EQ(names_of(f.call(Method::Get, "/api/directories", "", c.peer).json()), c.names)
        << c.peer << " locked " << c.locked;
  }
  // The last case left the lock on; clearing it makes the two checks below depend on the zone
  // alone.
  f.server.state().family_mode_locked = false;
  // A folder hidden from the caller answers 404, just like one that does not exist.
  EXPECT_EQ(f.call(Method::Get, "/api/directories/2", "", "192.168.1.20").status, 404);
  EXPECT_EQ(f.call(Method::Get, "/api/directories/2", "", "127.0.0.1").status, 200);
}

TEST(DirectoryListing, DetailForm) {
  DirectoryFixture f;
  const auto id = f.insert_row("path", "'/gone/2024'");
  const auto detail = f.call(Method::Get, "/api/directories/" + std::to_string(id)).json();
  EXPECT_EQ(detail.size(), 16u);
  // Unlike the listing, this form gives the stored null and does not fall back to the path.
  EXPECT_TRUE(detail["name"].is_null());
  EXPECT_EQ(detail["path"], "/gone/2024");
  EXPECT_EQ(detail["path_exists"], false);
  EXPECT_FALSE(detail.contains("image_count"));

  const auto missing = f.call(Method::Get, "/api/directories/99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Directory not found"})");
  EXPECT_EQ(f.call(Method::Get, "/api/directories/x").status, 400);
  EXPECT_EQ(f.call(Method::Get, "/api/directories/1?library_id=nope").body,
            R"({"detail":"Library 'nope' not found or not mounted"})");
  EXPECT_EQ(f.call(Method::Get, "/api/directories?library_id=nope").status, 404);
  // Giving library_id twice is a bad request, not a choice of the first or last value.
  EXPECT_EQ(f.call(Method::Get, "/api/directories?library_id=a&library_id=b").status, 400);

  // The second insert, hence id 2. The listing skips an unreadable row, but asking for it directly
  // reports the database error.
  f.exec("INSERT INTO watch_directories (path, enabled) VALUES ('/bad', 'yes')");
  const auto bad = f.call(Method::Get, "/api/directories/2");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("Database error: "), std::string::npos) << bad.body;
}

}  // namespace
}  // namespace varnica::routes::directories
