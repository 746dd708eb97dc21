// The per-picture routes on folders in either store: each folder in its own database, and the
// same library after the real migration moved every folder into the main database (sources
// deleted), where one content held by two folders is one picture row with a file row in each.
// Folder 1 is hidden by the family lock when it is on; folder 2 is visible; folder 3 receives
// moves.
#include "routes/images/imported_library_fixture.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/import.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kHidden = 1, kVisible = 2, kTarget = 3;

std::string hash_of(const fs::path& file) {
  const auto hash = services::importer::compute_file_hash(file);
  return hash ? *hash : std::string();
}

class FolderStores : public test::ImportedLibraryTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool migrated() const { return GetParam(); }

  void SetUp() override {
    hidden_ = add_directory(kHidden);
    visible_ = add_directory(kVisible);
    target_ = add_directory(kTarget);
    main_sql("UPDATE watch_directories SET family_safe = 0 WHERE id = 1");
  }

  // `pairs` contents, each as hidden/secret<i>.png and visible/mine<i>.png, and one content in
  // the visible folder alone; the hidden folder's copies are imported (and migrated) first.
  void fill(int pairs) {
    for (int i = 0; i < pairs; ++i) {
      test::write_solid_image(secret(i), 40, 30, {20.0 * i, 90, 160});
      fs::copy_file(secret(i), mine(i));
      import(kHidden, secret(i));
    }
    for (int i = 0; i < pairs; ++i) import(kVisible, mine(i));
    test::write_solid_image(alone(), 40, 30, {250, 250, 10});
    import(kVisible, alone());
    if (migrated()) migrate_and_delete_sources();
  }
  fs::path secret(int i) const { return hidden_ / ("secret" + std::to_string(i) + ".png"); }
  fs::path mine(int i) const { return visible_ / ("mine" + std::to_string(i) + ".png"); }
  fs::path alone() const { return visible_ / "alone.png"; }

  // The id of the picture whose file lies at `file`, in the store of its folder.
  std::int64_t id_at(std::int64_t dir, const fs::path& file) {
    const std::string sql =
        "SELECT image_id FROM image_files WHERE original_path = '" + file.string() + "'";
    const std::string id = migrated() ? main_text(sql) : dir_text(dir, sql);
    EXPECT_FALSE(id.empty()) << file;
    return id.empty() ? 0 : std::stoll(id);
  }
  static std::string at(std::int64_t dir) {
    return "directory_id=" + std::to_string(dir) + "&library_id=primary";
  }
  static json item(std::int64_t dir, std::int64_t id) {
    return {{"library_id", "primary"}, {"directory_id", dir}, {"image_id", id}};
  }
  void lock(bool on) { server_.state().family_mode_locked = on; }

  // The ids listed in a folder, asked with the lock off.
  std::set<std::int64_t> listed_in(std::int64_t dir) {
    const bool was = server_.state().family_mode_locked.load();
    lock(false);
    std::set<std::int64_t> ids;
    const json list = get("/api/images?per_page=100&directory_id=" + std::to_string(dir));
    EXPECT_TRUE(list["images"].is_array()) << list.dump();
    for (const json& i : list["images"]) {
      ids.insert(i["id"].get<std::int64_t>());
    }
    lock(was);
    return ids;
  }
  std::string thumbnail_of(const fs::path& file) {
    return (library().thumbnails_dir() / (hash_of(file) + ".webp")).string();
  }
  std::string counts(std::int64_t dir) {
    return main_text(
        "SELECT image_count || '/' || favorited_count FROM watch_directories WHERE id = " +
        std::to_string(dir));
  }

  fs::path hidden_, visible_, target_;
};

INSTANTIATE_TEST_SUITE_P(Stores, FolderStores, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Migrated" : "OwnDatabases"; });

// Deleting the visible folder's copy of a shared content, by each route, with and without its
// file, with and without the lock: the hidden folder's file and listing stay whole.
TEST_P(FolderStores, DeletingOneFoldersCopyLeavesTheOtherFoldersCopy) {
  struct Case {
    bool batch, delete_file, locked;
  };
  const Case cases[] = {{false, false, false}, {false, true, false}, {false, false, true},
                        {false, true, true},   {true, false, false}, {true, true, false},
                        {true, false, true},   {true, true, true}};
  const int bare = static_cast<int>(std::size(cases));
  fill(bare + 1);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "batch " << c.batch << " delete_file " << c.delete_file
                                      << " locked " << c.locked);
    const std::int64_t id = id_at(kVisible, mine(i));
    const std::int64_t hidden_id = id_at(kHidden, secret(i));
    const std::string thumb = thumbnail_of(mine(i));
    ASSERT_TRUE(fs::exists(thumb));
    lock(c.locked);
    if (c.batch) {
      const json done =
          call("POST", "/api/images/batch/delete", 200,
               json{{"items", {item(kVisible, id)}}, {"delete_files", c.delete_file}}.dump());
      EXPECT_EQ(done["deleted"], 1) << done.dump();
    } else {
      call("DELETE", "/api/images/" + std::to_string(id) + "?" + at(kVisible) +
                         (c.delete_file ? "&delete_file=true" : ""));
    }
    lock(false);
    EXPECT_EQ(fs::exists(mine(i)), !c.delete_file);
    EXPECT_TRUE(fs::exists(secret(i)));
    EXPECT_EQ(listed_in(kVisible).count(id), 0u);
    EXPECT_EQ(listed_in(kHidden).count(hidden_id), 1u);
    EXPECT_TRUE(fs::exists(thumb)) << "the hidden folder's copy still shows it";
  }

  // Named by its id alone under the lock, the main database's picture loses only the files the
  // caller may see (the folders' own databases hold no such picture).
  json named = item(kVisible, id_at(kVisible, mine(bare)));
  named["directory_id"] = nullptr;
  lock(true);
  const json done = call("POST", "/api/images/batch/delete", 200,
                         json{{"items", {named}}, {"delete_files", true}}.dump());
  lock(false);
  EXPECT_EQ(done["deleted"], migrated() ? 1 : 0) << done.dump();
  EXPECT_EQ(fs::exists(mine(bare)), !migrated());
  EXPECT_TRUE(fs::exists(secret(bare)));
  EXPECT_EQ(listed_in(kHidden).count(id_at(kHidden, secret(bare))), 1u);

  // The last copy of a content takes its thumbnail with it.
  const std::string thumb = thumbnail_of(secret(0));
  call("DELETE", "/api/images/" + std::to_string(id_at(kHidden, secret(0))) + "?" + at(kHidden));
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_TRUE(fs::exists(secret(0)));
}

// A mounted library whose folder and picture ids repeat the primary's: each act reaches the
// library its address names and no other.
TEST_P(FolderStores, AddressesReachOnlyTheirOwnLibrary) {
  fill(1);
  test::TempDir other_root;
  auto other = db::create_library(other_root.path(), "Other");
  ASSERT_TRUE(other);
  server_.state().libraries.register_library(*other);
  const fs::path other_folder = other_root.path() / "media";
  fs::create_directories(other_folder);
  ASSERT_TRUE((*(*other)->pool->get())
                  ->exec("INSERT INTO watch_directories (id, path) VALUES (2, '" +
                         other_folder.string() + "')"));
  ASSERT_TRUE((*other)->directory_dbs.create_directory_pool(2));
  fs::copy_file(mine(0), other_folder / "mine0.png");
  auto imported = services::importer::import_file(server_.state().events->library, **other,
                                                  (other_folder / "mine0.png").string(), 2, false);
  ASSERT_TRUE(imported && imported->image_id);
  const std::int64_t id = id_at(kVisible, mine(0));
  ASSERT_EQ(*imported->image_id, id) << "the ids repeat";
  const fs::path other_thumb =
      (*other)->thumbnails_dir() / (hash_of(other_folder / "mine0.png") + ".webp");
  ASSERT_TRUE(fs::exists(other_thumb));

  const json moved =
      call("POST", "/api/images/batch/move", 200,
           json{{"items", {item(kVisible, id)}}, {"target_directory_id", kTarget}}.dump());
  EXPECT_EQ(moved["moved"], 1) << moved.dump();
  EXPECT_TRUE(fs::exists(other_folder / "mine0.png"));
  // The record followed its file into the target folder.
  const json done = call("POST", "/api/images/batch/delete", 200,
                         json{{"items", {item(kTarget, id_at(kTarget, target_ / "mine0.png"))}},
                              {"delete_files", true}}
                             .dump());
  EXPECT_EQ(done["deleted"], 1) << done.dump();
  EXPECT_FALSE(fs::exists(target_ / "mine0.png"));
  EXPECT_TRUE(fs::exists(other_folder / "mine0.png"));
  EXPECT_TRUE(fs::exists(other_thumb));
  EXPECT_EQ(get("/api/images/" + std::to_string(id) +
                "?directory_id=2&library_id=" + (*other)->uuid)["files"][0]["path"],
            (other_folder / "mine0.png").string());
  server_.state().libraries.unmount_library((*other)->uuid);
}

TEST_P(FolderStores, DetailUnderTheLockShowsOnlyTheVisibleFoldersFiles) {
  fill(1);
  const std::int64_t id = id_at(kVisible, mine(0));
  lock(true);
  const json detail = get("/api/images/" + std::to_string(id) + "?" + at(kVisible));
  EXPECT_EQ(detail["files"], json::parse(R"([{"exists":true,"path":")" + mine(0).string() +
                                         R"(","status":"available"}])"));
  EXPECT_EQ(detail["original_filename"], "mine0.png");
  EXPECT_EQ(detail["import_source"], visible_.string());
  EXPECT_EQ(detail["directory_id"], kVisible);
  EXPECT_EQ(detail.dump().find("secret"), std::string::npos) << detail.dump();
  EXPECT_EQ(detail.dump().find(hidden_.string()), std::string::npos) << detail.dump();
  // The hidden folder's own address stays closed.
  get("/api/images/" + std::to_string(id_at(kHidden, secret(0))) + "?" + at(kHidden), 404);
  if (migrated()) {
    // Named by its id alone, the main database's picture shows no hidden name either.
    const json bare = get("/api/images/" + std::to_string(id));
    EXPECT_EQ(bare["original_filename"], "mine0.png");
    EXPECT_EQ(bare.dump().find("secret"), std::string::npos) << bare.dump();
  }
  lock(false);
  EXPECT_EQ(get("/api/images/" + std::to_string(id) + "?" + at(kVisible))["files"].size(), 1u);
}

TEST_P(FolderStores, BatchMoveMovesOnlyTheAddressedFoldersFiles) {
  fill(2);
  for (int i = 0; i < 2; ++i) {
    const bool locked = i == 1;
    SCOPED_TRACE(locked);
    const std::int64_t id = id_at(kVisible, mine(i));
    lock(locked);
    const json moved =
        call("POST", "/api/images/batch/move", 200,
             json{{"items", {item(kVisible, id)}}, {"target_directory_id", kTarget}}.dump());
    lock(false);
    EXPECT_EQ(moved["moved"], 1) << moved.dump();
    EXPECT_TRUE(fs::exists(target_ / mine(i).filename()));
    EXPECT_FALSE(fs::exists(mine(i)));
    EXPECT_TRUE(fs::exists(secret(i)));
    EXPECT_EQ(listed_in(kHidden).count(id_at(kHidden, secret(i))), 1u);
    // The record followed its file into the target folder.
    EXPECT_EQ(listed_in(kTarget).count(id_at(kTarget, target_ / mine(i).filename())), 1u);
    EXPECT_EQ(listed_in(kVisible).count(id), 0u);
  }
  EXPECT_EQ(counts(kTarget), "2/0");
}

TEST_P(FolderStores, CurationMovesOnlyTheAddressedFoldersFiles) {
  fill(1);
  const std::int64_t id = id_at(kVisible, mine(0));
  const std::string path = "/api/images/" + std::to_string(id);
  const json body = {{"library_id", "primary"}, {"directory_id", kVisible}};
  EXPECT_EQ(call("POST", path + "/curation-discard", 200, body.dump())["moved_files"], 1);
  EXPECT_TRUE(fs::exists(visible_ / "dumpster" / "mine0.png"));
  EXPECT_FALSE(fs::exists(mine(0)));
  EXPECT_TRUE(fs::exists(secret(0)));
  EXPECT_FALSE(fs::exists(hidden_ / "dumpster"));
  EXPECT_EQ(call("POST", path + "/curation-restore", 200, body.dump())["restored_files"], 1);
  EXPECT_TRUE(fs::exists(mine(0)));
  EXPECT_EQ(get(path + "?" + at(kVisible))["files"][0]["path"], mine(0).string());
  // The hidden folder's copy was never discarded: nothing to restore there.
  const json hidden = {{"library_id", "primary"}, {"directory_id", kHidden}};
  EXPECT_EQ(
      call("POST", "/api/images/" + std::to_string(id_at(kHidden, secret(0))) + "/curation-restore",
           404, hidden.dump())["detail"],
      "Discarded image file not found");
}

// Adjustment previews and write-back: a picture of one folder alone, and a content the hidden
// folder also holds (one row in the main database), are rewritten in either store, also under
// the lock; the hidden folder's file and picture are never touched.
TEST_P(FolderStores, AdjustmentsRewriteAFoldersOwnPicture) {
  fill(1);
  const std::string untouched = test::read_file(secret(0));
  const std::int64_t hidden_id = id_at(kHidden, secret(0));
  const std::string hidden_hash = hash_of(secret(0));
  lock(true);
  for (const fs::path& file : {alone(), mine(0)}) {
    SCOPED_TRACE(file);
    const std::int64_t id = id_at(kVisible, file);
    const std::string path = "/api/images/" + std::to_string(id);
    const std::string hash = get(path + "?" + at(kVisible))["file_hash"];
    const json preview =
        call("POST", path + "/preview-adjust?" + at(kVisible), 200, R"({"brightness":30})");
    EXPECT_EQ(server_.client().get(preview["preview_url"].get<std::string>()).status, 200);
    const json adjusted = call("POST", path + "/adjust?" + at(kVisible), 200,
                               json{{"brightness", 30}, {"expected_file_hash", hash}}.dump());
    EXPECT_EQ(adjusted["file_hash"], hash_of(file));
    EXPECT_EQ(get("/api/images/" + adjusted["image_id"].dump() + "?" + at(kVisible))["file_hash"],
              adjusted["file_hash"]);
    EXPECT_EQ(listed_in(kVisible).count(adjusted["image_id"].get<std::int64_t>()), 1u);
    EXPECT_EQ((preview.dump() + adjusted.dump()).find("secret"), std::string::npos);
  }
  lock(false);
  EXPECT_EQ(test::read_file(secret(0)), untouched);
  EXPECT_EQ(id_at(kHidden, secret(0)), hidden_id);
  EXPECT_EQ(get("/api/images/" + std::to_string(hidden_id) + "?" + at(kHidden))["file_hash"],
            hidden_hash);
  EXPECT_TRUE(fs::exists(thumbnail_of(secret(0))));
}

// A favourite of a content both folders hold counts in each folder that holds its row.
TEST_P(FolderStores, FavouriteCountsFollowTheFoldersHoldingThePicture) {
  fill(1);
  const std::int64_t id = id_at(kVisible, mine(0));
  call("PATCH", "/api/images/" + std::to_string(id) + "/favorite", 200,
       R"({"library_id":"primary","directory_id":2,"is_favorite":true})");
  EXPECT_EQ(counts(kVisible), "2/1");
  EXPECT_EQ(counts(kHidden), migrated() ? "1/1" : "1/0");
  EXPECT_EQ(call("PATCH", "/api/images/" + std::to_string(id) + "/rating?rating=x&" +
                              at(kVisible))["rating"],
            "x");
}

TEST_P(FolderStores, UploadImportsIntoTheFolderInItsStore) {
  fill(0);
  test::write_solid_image(media_ / "paste.png", 12, 12, {1, 2, 3});
  const std::string boundary = "b0und";
  const std::string body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"directory_id\"\r\n\r\n2\r\n--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n\r\n" +
      test::read_file(media_ / "paste.png") + "\r\n--" + boundary + "--\r\n";
  auto answer = server_.client().post("/api/images/upload", body,
                                      "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["status"], "imported");
  EXPECT_TRUE(fs::exists(visible_ / "p.png"));
  EXPECT_EQ(listed_in(kVisible).count(id_at(kVisible, visible_ / "p.png")), 1u);
  if (migrated()) {
    EXPECT_TRUE(fs::is_empty(library().directory_dbs.directories_dir()));
  }
}

}  // namespace
}  // namespace varnica::routes::images
