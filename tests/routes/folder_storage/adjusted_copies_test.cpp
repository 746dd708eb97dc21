// Adjusting one folder's copy of a content that two folders hold: in the main database, where
// both files share one picture row, the copy becomes a picture of its own with what was set on
// it, and the other folder's file and picture stay as they were, over a restart too. Behind
// the family lock no answer shows the hidden folder's copy.
#include "app/state.hpp"
#include "routes/folder_storage/two_folder_library.hpp"
#include "services/events.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/import.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnica::test {
namespace adjusted_copies {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(SamePictureInTwoFolders, AdjustingOneCopyLeavesTheOtherFoldersPicture) {
  for (const Storage storage : {Storage::Own, Storage::Main}) {
    for (const bool locked : {false, true}) {
      SCOPED_TRACE(storage_name(storage) + (locked ? ", the other folder hidden" : ""));
      TwoFolderLibrary lib(storage, /*same_picture=*/true);
      const bool main = storage == Storage::Main;
      const json at = lib.address("dir1/s.png");
      // The whole listing shows one content once: each folder is listed alone.
      const std::string old_hash =
          TwoFolderLibrary::file_hash_of(lib.listed("&directory_id=1")["dir1/s.png"]);
      lib.call("POST", TwoFolderLibrary::image_route(at, "/favorite"));
      lib.call("PATCH", TwoFolderLibrary::image_route(at, "/rating") + "&rating=r");
      const json collection = lib.call("POST", "/api/collections", 200, R"({"name":"walks"})");
      const std::string items = "/api/collections/" + collection["id"].dump();
      lib.call("POST", items + "/items", 200, json{{"items", {at}}}.dump());
      if (main) {
        lib.main_sql("INSERT INTO tags (name, post_count) VALUES ('sky', 1)");
        lib.main_sql("INSERT INTO image_tags (image_id, tag_id) SELECT " + at["image_id"].dump() +
                     ", id FROM tags WHERE name = 'sky'");
      }
      const json theirs = lib.listed("&directory_id=2")["dir2/s.png"];
      const std::string their_bytes = read_file(lib.folder(2) / "s.png");
      if (locked) {
        lib.main_sql("UPDATE watch_directories SET family_safe = 0 WHERE id = 2");
        lib.call("POST", "/api/settings/family-mode", 200, R"({"pin":"2468","enabled":true})");
        lib.call("POST", "/api/settings/family-mode/lock");
      }

      const json preview = lib.call("POST", TwoFolderLibrary::image_route(at, "/preview-adjust"),
                                    200, R"({"brightness":20})");
      EXPECT_EQ(lib.client().get(preview.value("preview_url", "")).status, 200) << preview.dump();
      const json done = lib.call("POST", TwoFolderLibrary::image_route(at, "/adjust"), 200,
                                 json{{"brightness", 20}, {"expected_file_hash", old_hash}}.dump());
      ASSERT_EQ(done.value("file_hash", ""),
                *services::importer::compute_file_hash(lib.folder(1) / "s.png"))
          << done.dump();
      if (locked) {
        for (const json& answer : {preview, done}) {
          EXPECT_EQ(answer.dump().find("dir2"), std::string::npos) << answer.dump();
        }
      }
      lib.restart();
      // A start locks the family mode again.
      if (locked) lib.call("POST", "/api/settings/family-mode/unlock", 200, R"({"pin":"2468"})");

      const json other = lib.listed("&directory_id=2")["dir2/s.png"];
      EXPECT_EQ(other["id"], theirs["id"]);
      EXPECT_EQ(TwoFolderLibrary::file_hash_of(other), old_hash);
      // In the main database the marks were set on the shared row, so the other copy shows them
      // too; they stay as they were.
      EXPECT_EQ(other["is_favorite"], theirs["is_favorite"]);
      EXPECT_EQ(other["rating"], theirs["rating"]);
      EXPECT_EQ(read_file(lib.folder(2) / "s.png"), their_bytes);

      const json mine = lib.listed("&directory_id=1")["dir1/s.png"];
      EXPECT_EQ(mine["id"], done["image_id"]);
      EXPECT_EQ(main, done["image_id"] != at["image_id"]) << "a shared row is split off";
      EXPECT_EQ(TwoFolderLibrary::file_hash_of(mine), done["file_hash"]);
      EXPECT_EQ(mine["is_favorite"], true);
      EXPECT_EQ(mine["rating"], "r");
      EXPECT_EQ(lib.listed("&directory_id=1").size(), 3u);
      EXPECT_EQ(lib.listed("&directory_id=2").size(), 3u);
      const json kept = lib.get(items);
      ASSERT_EQ(kept["images"].size(), 1u) << kept.dump();
      EXPECT_EQ(kept["images"][0]["id"], done["image_id"]) << kept.dump();
      if (main) {
        EXPECT_EQ(lib.main_text("SELECT post_count FROM tags WHERE name = 'sky'"), "2");
        for (const json& a :
             {TwoFolderLibrary::address_of(mine), TwoFolderLibrary::address_of(other)}) {
          const json detail = lib.get(TwoFolderLibrary::image_route(a));
          ASSERT_EQ(detail["tags"].size(), 1u) << detail.dump();
          EXPECT_EQ(detail["tags"][0]["name"], "sky");
        }
      }
      lib.expect_no_own_database();
    }
  }
}

// A mounted library whose folders, kept in its main database, repeat the primary's folder and
// picture ids: its shared copy splits off in that library, the collection item naming it (kept
// in the primary's database) follows it, and no picture of the primary changes.
TEST(SamePictureInTwoFolders, AMountedLibrarysCopySplitsOffThere) {
  TwoFolderLibrary lib(Storage::Main);
  const auto primary_before = lib.listed();
  TempDir root;
  auto other = db::create_library(root.path(), "Other");
  ASSERT_TRUE(other);
  lib.server().state().libraries.register_library(*other);
  const auto sql = [&](const std::string& query) {
    auto conn = *(*other)->pool->get();
    auto v = conn->query_value<std::string>(query);
    return v && *v ? **v : std::string();
  };
  std::int64_t id = 0;
  for (const int dir : {1, 2}) {
    const fs::path folder = root.path() / ("m" + std::to_string(dir));
    fs::create_directories(folder);
    sql("INSERT INTO watch_directories (id, path, storage) VALUES (" + std::to_string(dir) + ", '" +
        folder.string() + "', 'main') RETURNING id");
    fs::copy_file(lib.folder(1) / "b.png", folder / "s.png");
    auto imported = services::importer::import_file(lib.server().state().events->library, **other,
                                                    (folder / "s.png").string(), dir, false);
    ASSERT_TRUE(imported && imported->image_id);
    id = *imported->image_id;
  }
  ASSERT_EQ(sql("SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(id)), "2");
  ASSERT_TRUE(std::any_of(primary_before.begin(), primary_before.end(), [&](const auto& listed) {
    return listed.second["id"] == id;
  })) << "the ids repeat";
  const std::string old_hash = sql("SELECT file_hash FROM images WHERE id = " + std::to_string(id));
  const json at = {{"library_id", (*other)->uuid}, {"directory_id", 1}, {"image_id", id}};
  const json collection = lib.call("POST", "/api/collections", 200, R"({"name":"mounted"})");
  const std::string items = "/api/collections/" + collection["id"].dump();
  lib.call("POST", items + "/items", 200, json{{"items", {at}}}.dump());

  const json done = lib.call("POST", TwoFolderLibrary::image_route(at, "/adjust"), 200,
                             json{{"brightness", 20}, {"expected_file_hash", old_hash}}.dump());
  EXPECT_NE(done["image_id"], id);
  EXPECT_EQ(sql("SELECT file_hash FROM images WHERE id = " + std::to_string(id)), old_hash);
  EXPECT_EQ(
      sql("SELECT watch_directory_id FROM image_files WHERE image_id = " + std::to_string(id)),
      "2");
  EXPECT_EQ(*services::importer::compute_file_hash(root.path() / "m2" / "s.png"), old_hash);
  const json kept = lib.get(items);
  ASSERT_EQ(kept["images"].size(), 1u) << kept.dump();
  EXPECT_EQ(kept["images"][0]["id"], done["image_id"]) << kept.dump();
  EXPECT_EQ(kept["images"][0]["library_id"], (*other)->uuid) << kept.dump();
  auto primary_after = lib.listed();
  for (const auto& [path, item] : primary_before) {
    EXPECT_EQ(TwoFolderLibrary::file_hash_of(primary_after[path]),
              TwoFolderLibrary::file_hash_of(item))
        << path;
  }
  lib.server().state().libraries.unmount_library((*other)->uuid);
}

}  // namespace adjusted_copies
}  // namespace varnica::test
