// The watch-history routes through the real server over real databases; LAN peers and the
// family lock through the service itself.
#include "app/state.hpp"
#include "routes/library_server_fixture.hpp"
#include "services/watch_history.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace varnica::services::watch_history {
namespace {

using nlohmann::json;

// It sits in the service's own namespace, so the tests can also call the service functions
// directly with a Viewer of their choice.
class WatchHistoryRoutes : public test::LibraryServerTest {
 protected:
  // target is the image id with an optional query string, such as "7?directory_id=2"; status is
  // the answer the call must get.
  json save(const std::string& target, const json& body, int status = 200) {
    return call("POST", "/api/watch-history/" + target, status, body.dump());
  }
  // The condition is pasted into the SQL as it stands. The default "1" is true for every row and
  // so counts the whole table.
  std::int64_t rows(const std::string& where = "1") { return main_int("SELECT COUNT(*) FROM watch_history WHERE " + where); }
  // The same registry the running server uses, so direct service calls and routes see the same
  // libraries and rows.
  const db::LibraryRegistry& registry() { return server_.state().libraries; }
};

TEST_F(WatchHistoryRoutes, SaveReadAndDeleteOnePosition) {
  main_sql("INSERT INTO watch_directories (id, path) VALUES (2, '/media/d2');");
  add_image(2, 7);
  const std::string lib = library().uuid;
  const json skipped = {{"completed", false}, {"duration", 0.0}, {"image_id", 99}, {"playback_position", 0.0}, {"progress", 0.0}, {"skipped", true}};
  // The body has no position, so there is nothing to save. That is answered before the disagreeing
  // directories (3 and 4) or the missing image 99 matter; with a position the same disagreement is
  // a 400 further down.
  EXPECT_EQ(save("99?directory_id=3", {{"directory_id", 4}}), skipped);
  EXPECT_EQ(rows(), 0);

  // A duration of 0 gives progress 0.0 instead of a division by zero. Directory and library are
  // filled in from the id alone, since only directory 2 has an image 7.
  EXPECT_EQ(save("7", {{"playback_position", 5}, {"duration", 0}}),
            (json{{"completed", false}, {"directory_id", 2}, {"duration", 0.0}, {"image_id", 7}, {"library_id", lib}, {"playback_position", 5.0}, {"progress", 0.0}}));
  EXPECT_TRUE(save("7?library_id=primary", {{"playback_position", 90}, {"duration", 100}})["completed"]);
  // "primary" is only a way to address the library; the row stores its uuid. 90 of 100 counted as
  // completed.
  EXPECT_EQ(rows("completed = 1 AND library_id = '" + lib + "' AND directory_id = 2"), 1);
  // "position" is accepted in place of "playback_position". 10 / 100 gives 0.1, and the earlier
  // completed mark is taken back.
  EXPECT_EQ(save("7?directory_id=2", {{"position", 10}, {"duration", 100}, {"directory_id", 2}})["progress"], 0.1);
  EXPECT_EQ(rows("completed = 0"), 1);
  // Three saves with different locators for the same image all went to one row.
  EXPECT_EQ(rows(), 1);

  // Either name for the position may be sent, but not both at once.
  save("7", {{"position", 1}, {"playback_position", 2}}, 422);
  EXPECT_EQ(server_.client().request("POST", "/api/watch-history/7", "{}").status, 415);  // no content type
  EXPECT_EQ(save("7?directory_id=3", {{"playback_position", 1}, {"directory_id", 4}}, 400),
            (json{{"detail", "Watch history directory locator does not match request body"}}));
  // Both values name the same library, but the locators are compared as written, so "primary"
  // against the uuid is a mismatch.
  EXPECT_EQ(save("7?library_id=primary", {{"playback_position", 1}, {"library_id", lib}}, 400),
            (json{{"detail", "Watch history library locator does not match request body"}}));
  EXPECT_EQ(save("8", {{"playback_position", 1}}, 404),
            (json{{"detail", "Image 8 was not found at the requested watch-history locator"}}));

  json read = get("/api/watch-history/7");
  // Still the value of the last accepted save; the refused ones in between left the row alone.
  EXPECT_EQ(read["playback_position"], 10.0);
  EXPECT_TRUE(read["last_watched"].is_string());
  EXPECT_EQ(read["library_id"], lib);
  add_image(2, 9);
  // An existing image without a row reads as a zero position with a null last_watched, whereas
  // deleting that missing row is a 404.
  EXPECT_EQ(get("/api/watch-history/9"),
            (json{{"completed", false}, {"directory_id", 2}, {"duration", 0.0}, {"image_id", 9}, {"last_watched", nullptr}, {"library_id", lib}, {"playback_position", 0.0}, {"progress", 0.0}}));
  EXPECT_EQ(call("DELETE", "/api/watch-history/9", 404), (json{{"detail", "No watch history for image 9"}}));
  get("/api/watch-history/7?directory_id=x", 400);
  get("/api/watch-history/7?directory_id=1&directory_id=2", 400);

  EXPECT_EQ(call("DELETE", "/api/watch-history/7"), (json{{"directory_id", 2}, {"image_id", 7}, {"library_id", lib}, {"success", true}}));
  // Puts the row back, so that the deletes below have something to reach once the image is gone.
  save("7", {{"playback_position", 3}});
  // The image is gone from its directory: only the full locator still reaches its row.
  dir_sql(2, "DELETE FROM images WHERE id = 7;");
  EXPECT_EQ(call("DELETE", "/api/watch-history/7?directory_id=2", 404), (json{{"detail", "Image 7 was not found"}}));
  EXPECT_EQ(call("DELETE", "/api/watch-history/7?directory_id=2&library_id=nope", 404), (json{{"detail", "Library nope was not found"}}));
  call("DELETE", "/api/watch-history/7?directory_id=2&library_id=primary");
  EXPECT_EQ(rows(), 0);
  // Probing a directory without a database does not create one.
  get("/api/watch-history/7?directory_id=55", 404);
  EXPECT_FALSE(std::filesystem::exists(library().directory_dbs.directories_dir() / "55.db"));

  // Rows without directory or library are cleared too. Clearing an empty history is a success with
  // a count of 0, not a 404.
  main_sql("INSERT INTO watch_history (image_id) VALUES (1), (2);");
  EXPECT_EQ(call("DELETE", "/api/watch-history"), (json{{"deleted", 2}, {"success", true}}));
  EXPECT_EQ(call("DELETE", "/api/watch-history"), (json{{"deleted", 0}, {"success", true}}));
}

TEST_F(WatchHistoryRoutes, AmbiguousIdsAndLegacyRows) {
  main_sql("INSERT INTO watch_directories (id, path) VALUES (2, '/media/d2'), (3, '/media/d3');");
  add_image(2, 7);
  add_image(3, 7);
  // Reading, deleting and saving must all refuse with this same answer instead of picking one of
  // the two directories.
  const json ambiguous = {{"detail", "Image id 7 names images in several directories"}};
  EXPECT_EQ(get("/api/watch-history/7", 400), ambiguous);
  EXPECT_EQ(call("DELETE", "/api/watch-history/7", 400), ambiguous);
  EXPECT_EQ(save("7", {{"playback_position", 1}}, 400), ambiguous);
  // A legacy row without a directory cannot be attributed while the id is ambiguous.
  main_sql("INSERT INTO watch_history (image_id, playback_position, duration) VALUES (7, 40, 100);");
  // The stored 40 is not shown, because the row could just as well belong to directory 3.
  EXPECT_EQ(get("/api/watch-history/7?directory_id=2")["playback_position"], 0.0);
  save("7?directory_id=2", {{"playback_position", 1}});
  // The save made a row of its own and did not take over the legacy one.
  EXPECT_EQ(rows("library_id IS NULL"), 1);

  // A legacy row whose directory holds the only image 8 belongs to it.
  add_image(2, 8);
  main_sql("INSERT INTO watch_history (image_id, directory_id, playback_position, duration) VALUES (8, 2, 30, 60);");
  // 30 / 60 from the legacy row, although it has no library id.
  EXPECT_EQ(get("/api/watch-history/8")["progress"], 0.5);
  // This save takes over the legacy row: there is still one row for image 8, now with its library
  // filled in.
  save("8", {{"playback_position", 31}, {"duration", 60}});
  EXPECT_EQ(rows("image_id = 8"), 1);
  EXPECT_EQ(rows("image_id = 8 AND library_id IS NULL"), 0);
  // A legacy row next to the adopted one. The delete must remove both, or the old position would
  // show up again.
  main_sql("INSERT INTO watch_history (image_id, directory_id, playback_position) VALUES (8, 2, 30);");
  call("DELETE", "/api/watch-history/8");
  EXPECT_EQ(rows("image_id = 8"), 0);
}

TEST_F(WatchHistoryRoutes, ContinueWatchingListsWhatTheViewerMaySee) {
  EXPECT_EQ(get("/api/watch-history/continue-watching"), (json{{"items", json::array()}, {"total", 0}}));
  // The flags differ so that each kind of viewer loses something else: 1 is open to all, 2 is
  // hidden from the LAN, 3 is neither family safe nor public.
  main_sql("INSERT INTO watch_directories (id, path, lan_visible, family_safe, public_access) VALUES "
           "(1, '/a', 1, 1, 1), (2, '/b', 0, 1, 0), (3, '/c', 1, 0, 0);");
  const std::string lib = library().uuid;
  for (int i = 1; i <= 30; ++i) add_image(1, i);
  add_image(2, 100);
  add_image(3, 200);
  std::string values;
  // Positions 10 of 100, watched at seconds 01 to 30, so image 30 is the newest of them. The first
  // entry gets no leading comma.
  for (int i = 1; i <= 30; ++i)
    values += std::string(i > 1 ? "," : "") + fmt::format("({}, 1, '{}', 10, 100, 0, '2024-01-01 00:00:{:02}')", i, lib, i);
  // None of the rows dated 2026 may be listed: 31 and 32 have no positive position, 33 is
  // completed, and 300 has no image. Being the newest, any that slipped through would head the
  // list.
  main_sql("INSERT INTO watch_history (image_id, directory_id, library_id, playback_position, duration, completed, last_watched) VALUES " +
           values + ", (100, 2, '" + lib + "', 5, 10, 0, '2025-01-01 00:00:00'), (200, 3, '" + lib +
           "', 5, 10, 0, '2025-01-02 00:00:00'), (31, 1, '" + lib + "', 0, 10, 0, '2026-01-01 00:00:00'),"
           " (32, 1, '" + lib + "', -1, 10, 0, '2026-01-01 00:00:00'), (33, 1, '" + lib + "', 9, 10, 1, '2026-01-01 00:00:00'),"
           " (300, 1, '" + lib + "', 5, 10, 0, '2026-01-01 00:00:00');"
           // A legacy row whose directory holds its image.
           "INSERT INTO watch_history (image_id, directory_id, playback_position, duration, last_watched) VALUES (30, 1, 1, 4, '2023-01-01 00:00:00');");

  json all = get("/api/watch-history/continue-watching");
  // Without a limit 20 entries come back, and total counts the returned items, not the 33 that
  // qualify.
  EXPECT_EQ(all["total"], 20);
  EXPECT_EQ(all["items"][0], (json{{"completed", false}, {"directory_id", 3}, {"duration", 10.0}, {"image_id", 200},
                                   {"last_watched", "2025-01-02 00:00:00"}, {"library_id", lib}, {"playback_position", 5.0}, {"progress", 0.5}}));
  EXPECT_EQ(all["items"][1]["image_id"], 100);
  // Zero and negative limits are raised to 1; only text that is not a number is refused.
  EXPECT_EQ(get("/api/watch-history/continue-watching?limit=0")["total"], 1);
  EXPECT_EQ(get("/api/watch-history/continue-watching?limit=-5")["total"], 1);
  json most = get("/api/watch-history/continue-watching?limit=1000");
  EXPECT_EQ(most["total"], 33);  // 30 + 2 of other directories + the legacy row; 300 has no image
  // The legacy row is the oldest and so comes last. It has no library id stored, but the answer
  // fills it in.
  EXPECT_EQ(most["items"][32]["library_id"], lib);
  get("/api/watch-history/continue-watching?limit=abc", 400);
  // Leaving an entry out of the list does not delete its row.
  EXPECT_EQ(rows("image_id = 300"), 1);

  // Asks the service directly with a limit of 3 and keeps the answer's order.
  auto ids_for = [&](const Viewer& viewer) {
    auto r = continue_watching(registry(), viewer, 3);
    EXPECT_TRUE(r);
    std::vector<std::int64_t> out;
    for (const auto& i : (*r)["items"]) out.push_back(i["image_id"]);
    return out;
  };
  // Hidden entries are dropped before the limit is applied, so each viewer still gets three. The
  // LAN viewer loses 100, the viewer with the family lock loses 200, and the public address loses
  // both.
  EXPECT_EQ(ids_for(Viewer::of("192.168.1.20", false)), (std::vector<std::int64_t>{200, 30, 29}));
  EXPECT_EQ(ids_for(Viewer::of("127.0.0.1", true)), (std::vector<std::int64_t>{100, 30, 29}));
  EXPECT_EQ(ids_for(Viewer::of("8.8.8.8", false)), (std::vector<std::int64_t>{30, 29, 28}));

  // The single-image routes hide a hidden directory's entry too.
  EXPECT_EQ(get_watch_position(registry(), Viewer::of("192.168.1.20", false), 100, {}).error().status(), 404);
  EXPECT_EQ(save_watch_position(registry(), Viewer::of("192.168.1.20", false), 100, {}, {1, 2, {}, {}}).error().status(), 404);
  // Even the full locator does not reach the entry, and the 404 does not tell that it exists.
  EXPECT_EQ(delete_watch_position(registry(), Viewer::of("192.168.1.20", false), 100, {lib, 2}).error().status(), 404);
  // Directory 3 is visible on the LAN, so the same viewer can read its image.
  EXPECT_TRUE(get_watch_position(registry(), Viewer::of("192.168.1.20", false), 200, {}));
}

TEST_F(WatchHistoryRoutes, RowsOfAnUnmountedLibraryComeBackWithIt) {
  test::TempDir other_root;
  auto other = db::create_library(other_root.path(), "Other");
  ASSERT_TRUE(other);
  const std::string uuid = (*other)->uuid;
  server_.state().libraries.register_library(*other);
  {
    // The block ends the use of both connections before the server is asked to work with this
    // library.
    auto main = (*other)->pool->get();
    ASSERT_TRUE((*main)->exec("INSERT INTO watch_directories (id, path) VALUES (1, '/other/d1');"));
    auto pool = (*other)->directory_dbs.create_directory_pool(1);
    auto conn = (*pool)->get();
    ASSERT_TRUE((*conn)->exec("INSERT INTO images (id, filename, file_hash) VALUES (5, 'v.mp4', 'h');"));
  }
  // The library has to be named, as image 5 exists only in the second one; its directory is found
  // from the id.
  EXPECT_EQ(save("5?library_id=" + uuid, {{"playback_position", 2}, {"duration", 8}})["library_id"], uuid);
  EXPECT_EQ(get("/api/watch-history/continue-watching")["total"], 1);
  server_.state().libraries.unmount_library(uuid);
  // Unmounting hides the row but does not delete it. Once the same library is registered again,
  // the entry is back without another save.
  EXPECT_EQ(get("/api/watch-history/continue-watching")["total"], 0);
  server_.state().libraries.register_library(*other);
  EXPECT_EQ(get("/api/watch-history/continue-watching")["items"][0]["library_id"], uuid);
}

}  // namespace
}  // namespace varnica::services::watch_history
