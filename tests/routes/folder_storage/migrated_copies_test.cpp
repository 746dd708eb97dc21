// Pictures the main database shares between folders, and values changed while a migration
// waits for its clean-up: an act on one folder's copy leaves the other folder's file and
// listing alone (also behind the family lock, which must not show that folder), and what a
// user set after the copy, or queued for a picture, reaches the right picture once the
// folders' own databases are deleted.
#include "app/state.hpp"
#include "routes/folder_storage/two_folder_library.hpp"
#include "services/task_queue/tag_task.hpp"
#include "support/fake_upstream.hpp"

#include <gtest/gtest.h>

namespace varnica::test {
namespace migrated_copies {

namespace fs = std::filesystem;
using nlohmann::json;

struct Act {
  std::string name;
  // Acts on folder 1's copy of s.png at `at`; gives the raw answer.
  std::function<std::string(TwoFolderLibrary&, const json& at)> run;
  std::string left_at;  // where folder 1's file is afterwards ("" when deleted)
};

TEST(SamePictureInTwoFolders, AnActOnOneCopyLeavesTheOtherFolderAlone) {
  const std::vector<Act> acts = {
      {"delete with its file",
       [](TwoFolderLibrary& lib, const json& at) {
         return lib.client().del(TwoFolderLibrary::image_route(at) + "&delete_file=true").body;
       },
       ""},
      {"batch delete with its file",
       [](TwoFolderLibrary& lib, const json& at) {
         return lib.client()
             .post("/api/images/batch/delete",
                   json{{"items", {at}}, {"delete_files", true}}.dump())
             .body;
       },
       ""},
      {"move into a third folder",
       [](TwoFolderLibrary& lib, const json& at) {
         return lib.client()
             .post("/api/images/batch/move",
                   json{{"items", {at}}, {"target_directory_id", 3}, {"target_library_id", lib.uuid()}}
                       .dump())
             .body;
       },
       "dir3/s.png"},
  };
  for (const Storage storage : {Storage::Own, Storage::Main}) {
    for (const bool locked : {false, true}) {
      for (const Act& act : acts) {
        SCOPED_TRACE(storage_name(storage) + ", " + act.name +
                     (locked ? ", the other folder hidden by the family lock" : ""));
        TwoFolderLibrary lib(storage, /*same_picture=*/true);
        lib.add_folder(3);
        if (locked) {
          lib.main_sql("UPDATE watch_directories SET family_safe = 0 WHERE id = 2");
          lib.call("POST", "/api/settings/family-mode", 200, R"({"pin":"2468","enabled":true})");
          lib.call("POST", "/api/settings/family-mode/lock");
          EXPECT_EQ(lib.listed("&directory_id=2").size(), 0u);
        }
        const auto mine = lib.listed("&directory_id=1");
        ASSERT_EQ(mine.count("dir1/s.png"), 1u);
        const std::string answer = act.run(lib, TwoFolderLibrary::address_of(mine.at("dir1/s.png")));
        if (locked) {
          EXPECT_EQ(answer.find("dir2"), std::string::npos) << "a hidden folder shows: " << answer;
          lib.call("POST", "/api/settings/family-mode/unlock", 200, R"({"pin":"2468"})");
        }
        EXPECT_FALSE(fs::exists(lib.folder(1) / "s.png")) << answer;
        EXPECT_TRUE(fs::exists(lib.folder(2) / "s.png")) << answer;
        EXPECT_EQ(lib.listed("&directory_id=2").count("dir2/s.png"), 1u) << answer;
        EXPECT_EQ(lib.listed("&directory_id=1").count("dir1/s.png"), 0u) << answer;
        if (!act.left_at.empty()) {
          EXPECT_TRUE(fs::exists(lib.media() / act.left_at)) << answer;
        }
        lib.expect_storage_kept();
      }
    }
  }
}

// Between the copy and the deletion of the sources: a rating and a favourite set through the
// page, and a tag task queued for a picture whose old id the main database gives to another.
// Behind the family lock the listed copy is named by its own file, never by a copy in the
// hidden folder that the shared picture was first imported from.
TEST(SamePictureInTwoFolders, BehindTheLockTheListingNamesOnlyTheVisibleCopy) {
  for (const Storage storage : {Storage::Own, Storage::Main}) {
    SCOPED_TRACE(storage_name(storage));
    TwoFolderLibrary lib(storage, /*same_picture=*/true);
    lib.main_sql("UPDATE watch_directories SET family_safe = 0 WHERE id = 1");
    lib.call("POST", "/api/settings/family-mode", 200, R"({"pin":"2468","enabled":true})");
    lib.call("POST", "/api/settings/family-mode/lock");
    const auto items = lib.listed();
    ASSERT_EQ(items.count("dir2/s.png"), 1u);
    const json& item = items.at("dir2/s.png");
    EXPECT_EQ(item["original_filename"], "s.png");
    EXPECT_EQ(item["import_source"], lib.folder(2).string());
    EXPECT_EQ(item.dump().find("dir1"), std::string::npos) << item.dump();
  }
}

TEST(MigrationCleanUp, ValuesSetAndTasksQueuedAfterTheCopyReachTheirPictures) {
  TwoFolderLibrary lib(Storage::Own);
  lib.migrate_copy();
  const json b = lib.address("dir1/b.png");
  const json d = lib.address("dir2/d.png");
  lib.call("PATCH", TwoFolderLibrary::image_route(b, "/rating") + "&rating=x");
  lib.call("POST", TwoFolderLibrary::image_route(d, "/favorite"));
  const json queued = lib.call("POST", "/api/images/batch/retag", 200, json{{"items", {d}}}.dump());
  ASSERT_EQ(queued["queued"], 1) << queued.dump();
  lib.delete_sources();

  const auto items = lib.listed();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.at("dir1/b.png")["rating"], "x");
  EXPECT_EQ(items.at("dir2/d.png")["is_favorite"], true);
  EXPECT_EQ(items.at("dir1/a.png")["is_favorite"], true);
  EXPECT_EQ(items.at("dir1/a.png")["rating"], "x");
  EXPECT_EQ(items.at("dir2/c.png")["rating"], "r");

  FakeUpstream tagger([](const RecordedRequest&) {
    return FakeUpstream::response(200, R"({"tags":[{"name":"fern","confidence":0.9}]})");
  });
  services::task_queue::AddonLookup addons;
  addons.status = [](std::string_view) {
    return services::task_queue::AddonStatus{services::task_queue::AddonState::Running, ""};
  };
  addons.base_url = [url = tagger.base_url()](std::string_view) {
    return std::optional<std::string>(url + "/");
  };
  const json payload = json::parse(
      lib.main_text("SELECT payload FROM task_queue WHERE task_type = 'tag' AND status = 'pending'"));
  const auto ran = services::task_queue::run_tag_task(lib.library(), payload, addons);
  ASSERT_TRUE(ran) << ran.error().text() << " " << payload.dump();
  ASSERT_EQ(tagger.requests().size(), 1u);
  EXPECT_EQ(json::parse(tagger.requests()[0].body)["file_path"], (lib.folder(2) / "d.png").string());
  std::vector<std::string> tagged;
  for (const auto& [path, item] : lib.listed("&tags=fern")) tagged.push_back(path);
  EXPECT_EQ(tagged, std::vector<std::string>{"dir2/d.png"});
  lib.expect_no_own_database();
}

}  // namespace migrated_copies
}  // namespace varnica::test
