// The tag, age and metadata tasks, the guardians and the tag counts over folders in either
// store: each case runs once with the folders keeping their own databases and once with them
// kept in the main database, where one picture row stands for a content every folder holding
// it shares and each folder has its own file rows of it.
#include "services/folder_store/folder_store.hpp"
#include "services/importer/file_identity.hpp"
#include "services/tags/catalog.hpp"
#include "services/task_queue/addon_stub.hpp"
#include "services/task_queue/age_task.hpp"
#include "services/task_queue/guardians.hpp"
#include "services/task_queue/metadata_queueing.hpp"
#include "services/task_queue/metadata_task.hpp"
#include "services/task_queue/orientation_task.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/tag_task.hpp"
#include "services/task_queue/task_store.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_fixture.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <tuple>

namespace varnica::services::task_queue {
namespace {

namespace fs = std::filesystem;
using db::FolderStorage;
using nlohmann::json;

// Folders of libraries in the store each was recorded with, filled row by row.
class StoreTasksTest : public ::testing::TestWithParam<FolderStorage> {
 protected:
  // A watched folder `id` of `library` recorded with `storage` (the tested one by default).
  void watch(db::Library& library, std::int64_t id, std::optional<FolderStorage> storage = {},
             bool auto_age_detect = true) {
    const FolderStorage s = storage.value_or(GetParam());
    storages_[{&library, id}] = s;
    auto conn = *library.pool->get();
    ASSERT_TRUE(
        conn->execute("INSERT INTO watch_directories (id, path, name, auto_age_detect, storage) "
                      "VALUES (?1, ?2, 'd', ?3, ?4)",
                      id, folder_path(library, id).string(), auto_age_detect ? 1 : 0,
                      db::folder_storage_text(s)));
  }
  fs::path folder_path(db::Library& library, std::int64_t id) {
    return files.path() / library.uuid / ("folder" + std::to_string(id));
  }
  // The connection of the database holding the folder's pictures.
  db::PooledConnection pictures(db::Library& library, std::int64_t folder) {
    if (storages_.at({&library, folder}) == FolderStorage::MainDatabase)
      return *library.pool->get();
    return *(*library.directory_dbs.create_directory_pool(folder))->get();
  }
  // Adds the folder's file row `name` of the content `hash` (written on disk unless
  // `on_disk` is false) and gives the id of the picture holding it, a picture whose metadata
  // is still to be read: in the main database
  // every folder's row of a content joins its one picture, in a folder's own database the
  // folder has its own. `file_sets` sets further columns of the file row ("file_exists = 0").
  std::int64_t add_file(db::Library& library, std::int64_t folder, const std::string& hash,
                        const std::string& name, bool on_disk = true,
                        const std::string& file_sets = "") {
    const fs::path path = folder_path(library, folder) / name;
    if (on_disk) {
      fs::create_directories(path.parent_path());
      test::write_solid_image(path, 20, 10, {static_cast<double>(hash.size() * 20), 90, 0});
    }
    auto conn = pictures(library, folder);
    EXPECT_TRUE(
        conn->execute("INSERT INTO images (filename, file_hash, metadata_read) SELECT ?1, ?2, 0 "
                      "WHERE NOT EXISTS (SELECT 1 FROM images WHERE file_hash = ?2)",
                      name, hash));
    const std::int64_t id =
        test::query_int(*conn, "SELECT id FROM images WHERE file_hash = '" + hash + "'");
    const bool main = storages_.at({&library, folder}) == FolderStorage::MainDatabase;
    EXPECT_TRUE(conn->execute(
        main ? "INSERT INTO image_files (image_id, original_path, watch_directory_id) "
               "VALUES (?1, ?2, ?3)"
             : "INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)",
        id, path.string(), folder));
    if (!file_sets.empty()) {
      EXPECT_TRUE(conn->execute("UPDATE image_files SET " + file_sets + " WHERE original_path = ?1",
                                path.string()));
    }
    return id;
  }
  // Links the folder's picture to the tag (made when missing) and gives the tag's id.
  std::int64_t link(db::Library& library, std::int64_t folder, std::int64_t image_id,
                    const std::string& tag) {
    std::int64_t tag_id = 0;
    {
      auto main = *library.pool->get();
      EXPECT_TRUE(main->execute("INSERT OR IGNORE INTO tags (name) VALUES (?1)", tag));
      tag_id = test::query_int(*main, "SELECT id FROM tags WHERE name = '" + tag + "'");
    }
    EXPECT_TRUE(pictures(library, folder)
                    ->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, ?2)", image_id,
                              tag_id));
    return tag_id;
  }
  std::string column(db::Library& library, std::int64_t folder, std::int64_t image_id,
                     const std::string& name) {
    auto value =
        pictures(library, folder)
            ->query_value<std::string>("SELECT " + name + " FROM images WHERE id = ?1", image_id);
    return value && *value ? **value : "";
  }
  std::int64_t links(db::Library& library, std::int64_t folder, std::int64_t image_id) {
    return test::query_int(
        *pictures(library, folder),
        "SELECT COUNT(*) FROM image_tags WHERE image_id = " + std::to_string(image_id));
  }
  std::int64_t post_count(db::Library& library, const std::string& tag) {
    return test::query_int(**library.pool->get(),
                           "SELECT post_count FROM tags WHERE name = '" + tag + "'");
  }
  // The queued tasks of a type as (library, directory, image) addresses.
  std::set<std::tuple<std::string, std::int64_t, std::int64_t>> queued(std::string_view type) {
    std::set<std::tuple<std::string, std::int64_t, std::int64_t>> out;
    auto conn = f.main_connection();
    auto st = *conn->prepare("SELECT payload FROM task_queue WHERE task_type = ?1");
    st.bind(1, type);
    while (*st.step()) {
      const json p = json::parse(st.get_text(0));
      out.emplace(p["library_id"], p["directory_id"], p["image_id"]);
    }
    return out;
  }
  bool in_main() const { return GetParam() == FolderStorage::MainDatabase; }

  test::QueueFixture f;
  test::TempDir files;
  db::Library& lib = *f.primary;

 private:
  std::map<std::pair<db::Library*, std::int64_t>, FolderStorage> storages_;
};

INSTANTIATE_TEST_SUITE_P(BothStores, StoreTasksTest,
                         ::testing::Values(FolderStorage::OwnDatabase, FolderStorage::MainDatabase),
                         [](const auto& info) {
                           return info.param == FolderStorage::MainDatabase ? "Main" : "Own";
                         });

TEST_P(StoreTasksTest, TagTaskReadsOnlyItsFoldersFileAndTagsThatPicture) {
  test::FakeUpstream tagger([](const test::RecordedRequest&) {
    return test::FakeUpstream::response(200, R"({"tags":[{"name":"fern","confidence":0.9}]})");
  });
  watch(lib, 1);
  watch(lib, 2);
  // Folder 2's file of the shared content is recorded first: a lookup over every folder's
  // rows would send it.
  const std::int64_t in_two = add_file(lib, 2, "shared", "same.png");
  const std::int64_t in_one = add_file(lib, 1, "shared", "same.png");
  const std::int64_t solo = add_file(lib, 2, "solo", "solo.png");
  const AddonLookup running = test::addon_at(tagger.base_url());

  ASSERT_TRUE(run_tag_task(lib, {{"image_id", in_one}, {"directory_id", 1}}, running));
  ASSERT_EQ(tagger.requests().size(), 1u);
  EXPECT_EQ(json::parse(tagger.requests()[0].body)["file_path"],
            (folder_path(lib, 1) / "same.png").string());
  EXPECT_EQ(links(lib, 1, in_one), 1);
  // Folder 2's picture is another one in its own database, the same one in the main database.
  EXPECT_EQ(links(lib, 2, in_two), in_main() ? 1 : 0);
  EXPECT_EQ(post_count(lib, "fern"), 1);

  // Without its own file, folder 1's picture is not tagged from folder 2's.
  fs::remove(folder_path(lib, 1) / "same.png");
  EXPECT_EQ(
      run_tag_task(lib, {{"image_id", in_one}, {"directory_id", 1}}, running).error().message(),
      "No available file for image " + std::to_string(in_one) + " in directory 1");
  // A picture folder 1 does not hold (in either store another id than folder 1's), named
  // with folder 1.
  ASSERT_NE(solo, in_one);
  EXPECT_EQ(run_tag_task(lib, {{"image_id", solo}, {"directory_id", 1}}, running).error().message(),
            "No available file for image " + std::to_string(solo) + " in directory 1");
  EXPECT_EQ(persist_tag_predictions(lib, 1, solo, {{"moss", "general", 0.5}}).error().message(),
            "Image " + std::to_string(solo) + " was not found in directory 1");
  EXPECT_EQ(tagger.requests().size(), 1u);
  EXPECT_EQ(links(lib, 2, solo), 0);
  EXPECT_EQ(test::query_int(*f.main_connection(), "SELECT COUNT(*) FROM tags WHERE name = 'moss'"),
            0);
}

TEST_P(StoreTasksTest, AgeAndMetadataResultsLandOnTheFoldersPictureOnly) {
  test::FakeUpstream detector([](const test::RecordedRequest&) {
    return test::FakeUpstream::response(
        200, R"({"num_faces":1,"min_age":30,"max_age":30,"detected_ages":"30"})");
  });
  watch(lib, 1);
  watch(lib, 2);
  const std::int64_t in_one = add_file(lib, 1, "shared", "same.png");
  add_file(lib, 2, "shared", "same.png", false);
  const std::int64_t solo = add_file(lib, 2, "solo", "solo.png");
  ASSERT_NE(solo, in_one);
  const fs::path png = folder_path(lib, 1) / "same.png";
  test::write_file(
      png, test::with_png_chunks(test::read_file(png),
                                 {test::png_chunk("tEXt", std::string("parameters") + '\0' +
                                                              "a fern\nSteps: 20, Seed: 42")}));

  ASSERT_TRUE(run_age_detect_task(lib, {{"image_id", in_one}, {"directory_id", 1}},
                                  test::addon_at(detector.base_url())));
  EXPECT_EQ(json::parse(detector.requests().at(0).body)["file_path"], png.string());
  EXPECT_EQ(column(lib, 1, in_one, "detected_ages"), "30");
  // The folders showing the picture count it: folder 2 too where it shares the main row.
  const auto age_count = [&](int folder) {
    return test::query_int(**lib.pool->get(),
                           "SELECT COALESCE(age_detected_count, -1) FROM watch_directories "
                           "WHERE id = " + std::to_string(folder));
  };
  EXPECT_EQ(age_count(1), 1);
  EXPECT_EQ(age_count(2), GetParam() == FolderStorage::MainDatabase ? 1 : -1);
  ASSERT_TRUE(run_extract_metadata_task(lib, {{"image_id", in_one}, {"directory_id", 1}}));
  EXPECT_EQ(column(lib, 1, in_one, "prompt"), "a fern");
  EXPECT_EQ(column(lib, 1, in_one, "metadata_read"), "1");

  // Named with a folder that does not hold it, a picture is left as it is.
  ASSERT_TRUE(store_age_detection(lib, 1, solo, {2, 20, 40, "20,40", "{}"}));
  ASSERT_TRUE(extract_image_metadata(lib, solo, 1, png.string()));
  EXPECT_EQ(column(lib, 2, solo, "age_detection_data"), "");
  EXPECT_EQ(column(lib, 2, solo, "metadata_read"), "0");
  // A folder the library does not watch gets no database.
  ASSERT_TRUE(store_age_detection(lib, 7, in_one, {2, 20, 40, "20,40", "{}"}));
  EXPECT_EQ(extract_image_metadata(lib, in_one, 7, png.string()).error().message(),
            "Directory not found");
  EXPECT_FALSE(fs::exists(lib.directory_dbs.directories_dir() / "7.db"));
}

TEST_P(StoreTasksTest, GuardiansQueueEachFoldersPicturesWithTheFoldersAddress) {
  watch(lib, 1);
  watch(lib, 2);
  // The shared content's only present file is folder 1's.
  const std::int64_t shared = add_file(lib, 1, "shared", "same.png", false);
  add_file(lib, 2, "shared", "same.png", false, "file_exists = 0");
  const std::int64_t tagged = add_file(lib, 1, "tagged", "tagged.png", false);
  link(lib, 1, tagged, "cat");
  const std::int64_t video = add_file(lib, 2, "video", "clip.mp4", false);
  const std::int64_t offline =
      add_file(lib, 2, "offline", "offline.png", false, "file_status = 'drive_offline'");
  const std::int64_t two = add_file(lib, 2, "two", "two.png", false);
  const auto ctx = f.context();
  const std::string uuid = lib.uuid;

  auto swept = tag_guardian_sweep(*ctx);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, 2u);
  EXPECT_EQ(queued(kTaskTag), (std::set<std::tuple<std::string, std::int64_t, std::int64_t>>{
                                  {uuid, 1, shared}, {uuid, 2, two}}));
  ASSERT_TRUE(age_guardian_sweep(*ctx));
  EXPECT_EQ(queued(kTaskAgeDetect), (std::set<std::tuple<std::string, std::int64_t, std::int64_t>>{
                                        {uuid, 1, shared}, {uuid, 1, tagged}, {uuid, 2, two}}));
  for (const std::int64_t folder : {std::int64_t{1}, std::int64_t{2}})
    requeue_unread_metadata(*f.primary, f.control->wake, lib, folder);
  EXPECT_EQ(queued(kTaskExtractMetadata),
            (std::set<std::tuple<std::string, std::int64_t, std::int64_t>>{
                {uuid, 1, shared}, {uuid, 1, tagged}, {uuid, 2, video}, {uuid, 2, two}}));
  EXPECT_EQ(f.count_tasks("payload LIKE '%\"image_id\":" + std::to_string(offline) + ",%'"), 0);
  // The tag task payload names the folder's own file.
  EXPECT_EQ(f.count_tasks("task_type = 'tag' AND payload LIKE '%" +
                          (folder_path(lib, 1) / "same.png").string() + "%'"),
            1);
  if (in_main()) {
    EXPECT_TRUE(fs::is_empty(lib.directory_dbs.directories_dir()));
  }
}

TEST_P(StoreTasksTest, TagCountsCountEachPictureOnce) {
  watch(lib, 1);
  watch(lib, 2);
  ASSERT_TRUE(f.main_connection()->exec("UPDATE watch_directories SET lan_visible = (id = 1)"));
  const std::int64_t in_one = add_file(lib, 1, "shared", "same.png", false);
  const std::int64_t in_two = add_file(lib, 2, "shared", "same.png", false);
  const std::int64_t cat = link(lib, 1, in_one, "cat");
  // In the main database both folders hold the one picture and its one link.
  if (!in_main()) link(lib, 2, in_two, "cat");
  const std::int64_t pictures = in_main() ? 1 : 2;

  ASSERT_TRUE(refresh_tag_post_counts(lib, {cat}));
  EXPECT_EQ(post_count(lib, "cat"), pictures);
  for (const auto& [visible, count] :
       std::vector<std::pair<std::unordered_set<std::int64_t>, std::int64_t>>{
           {{1}, 1}, {{2}, 1}, {{1, 2}, pictures}}) {
    const auto counts = tags::visible_tag_counts(lib, *f.main_connection(), visible, {"pg"});
    EXPECT_EQ(counts.at(cat), count) << visible.size();
  }
  auto listed = tags::list_tags(*f.registry, Viewer::of("192.168.1.20", false), {});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ((*listed)["tags"][0]["post_count"], 1);
}

// Two libraries whose folder and picture ids repeat, one kept in the tested store and the other
// in the other one: the guardians queue each picture with its library, and a task tags the
// picture of its own library.
TEST_P(StoreTasksTest, TwoLibrariesWithRepeatedIdsKeepToTheirOwn) {
  test::FakeUpstream tagger([](const test::RecordedRequest&) {
    return test::FakeUpstream::response(200, R"({"tags":[{"name":"fern","confidence":0.9}]})");
  });
  db::Library& other = *f.mount_library();
  watch(lib, 1);
  watch(other, 1, in_main() ? FolderStorage::OwnDatabase : FolderStorage::MainDatabase);
  const std::int64_t here = add_file(lib, 1, "here", "here.png");
  const std::int64_t there = add_file(other, 1, "there", "there.png");
  ASSERT_EQ(here, there);
  const auto ctx = f.context();
  const std::set<std::tuple<std::string, std::int64_t, std::int64_t>> both = {
      {lib.uuid, 1, here}, {other.uuid, 1, there}};

  EXPECT_EQ(*tag_guardian_sweep(*ctx), 2u);
  EXPECT_EQ(queued(kTaskTag), both);
  ASSERT_TRUE(age_guardian_sweep(*ctx));
  EXPECT_EQ(queued(kTaskAgeDetect), both);

  ASSERT_TRUE(run_tag_task(other, {{"image_id", there}, {"directory_id", 1}},
                           test::addon_at(tagger.base_url())));
  EXPECT_EQ(json::parse(tagger.requests().at(0).body)["file_path"],
            (folder_path(other, 1) / "there.png").string());
  EXPECT_EQ(links(other, 1, there), 1);
  EXPECT_EQ(links(lib, 1, here), 0);
  EXPECT_EQ(post_count(other, "fern"), 1);
  EXPECT_EQ(test::query_int(*f.main_connection(), "SELECT COUNT(*) FROM tags"), 0);
}

// The one orientation check of pictures imported before it: each owing folder of each library
// is queued once, and a task corrects the picture of its own library and folder only.
TEST_P(StoreTasksTest, OrientationChecksKeepToTheirLibraryAndFolder) {
  db::Library& other = *f.mount_library();
  watch(lib, 1);
  watch(lib, 2);
  watch(other, 1, in_main() ? FolderStorage::OwnDatabase : FolderStorage::MainDatabase);
  // In each library a phone photo as an earlier version recorded it: the stored pixels'
  // size and a thumbnail of the stored pixels.
  const auto phone_photo = [&](db::Library& library, int orientation) {
    const fs::path file = folder_path(library, 1) / "phone.jpg";
    fs::create_directories(file.parent_path());
    test::write_sided_image(file, 600, 400, orientation);
    const std::string hash = importer::compute_file_hash(file).value();
    const std::int64_t id = add_file(library, 1, hash, "phone.jpg", false);
    EXPECT_TRUE(pictures(library, 1)->execute(
        "UPDATE images SET width = 600, height = 400 WHERE id = ?1", id));
    fs::create_directories(library.thumbnails_dir());
    test::write_sided_image(library.thumbnails_dir() / (hash + ".webp"), 400, 267, 0);
    return std::pair(id, library.thumbnails_dir() / (hash + ".webp"));
  };
  const auto [here, here_thumbnail] = phone_photo(lib, 6);
  const auto [there, there_thumbnail] = phone_photo(other, 8);
  ASSERT_EQ(here, there);
  const auto owe = [](db::Library& library, const std::string& folders) {
    EXPECT_TRUE((*library.pool->get())
                    ->exec("INSERT OR IGNORE INTO orientation_checks (directory_id) VALUES " +
                           folders));
  };
  const auto owed = [](db::Library& library) {
    auto v = (*library.pool->get())
                 ->query_value<std::string>(
                     "SELECT group_concat(directory_id) FROM orientation_checks");
    return v && *v ? **v : "";
  };
  owe(lib, "(1), (2), (7)");  // 7 is watched no more
  owe(other, "(1)");

  EXPECT_EQ(queue_orientation_checks(*f.registry, f.control->wake), 3u);
  EXPECT_EQ(queue_orientation_checks(*f.registry, f.control->wake), 0u);  // they wait already
  EXPECT_EQ(owed(lib), "1,2");
  std::set<std::pair<std::string, std::int64_t>> queued_folders;
  {
    auto conn = f.main_connection();
    auto st = *conn->prepare("SELECT payload FROM task_queue WHERE task_type = ?1");
    st.bind(1, kTaskCorrectOrientation);
    while (*st.step()) {
      const json p = json::parse(st.get_text(0));
      queued_folders.emplace(p["library_id"], p["directory_id"]);
    }
  }
  EXPECT_EQ(queued_folders, (std::set<std::pair<std::string, std::int64_t>>{
                                {lib.uuid, 1}, {lib.uuid, 2}, {other.uuid, 1}}));

  const auto ctx = f.context();
  const auto payload = [](db::Library& library, std::int64_t folder, const std::string& path) {
    return json{{"directory_id", folder}, {"directory_path", path}, {"library_id", library.uuid}};
  };
  const auto size = [&](db::Library& library, std::int64_t id) {
    return column(library, 1, id, "width") + "x" + column(library, 1, id, "height");
  };
  ASSERT_TRUE(run_orientation_check(*ctx, other, payload(other, 1, folder_path(other, 1)), {}));
  EXPECT_EQ(size(other, there), "400x600");
  EXPECT_EQ(test::shown_sides(there_thumbnail), "bg");
  EXPECT_EQ(owed(other), "");
  EXPECT_EQ(size(lib, here), "600x400");
  EXPECT_EQ(test::shown_sides(here_thumbnail), "gr");

  // A cancelled run, and a folder on an offline drive, keep their rows for the next start.
  CancellationToken cancelled;
  cancelled.cancel();
  ASSERT_TRUE(run_orientation_check(*ctx, lib, payload(lib, 1, folder_path(lib, 1)), cancelled));
  ASSERT_TRUE(run_orientation_check(*ctx, lib, payload(lib, 2, ""), {}));
  EXPECT_EQ(size(lib, here), "600x400");
  EXPECT_EQ(owed(lib), "1,2");
  ASSERT_TRUE(run_orientation_check(*ctx, lib, payload(lib, 1, folder_path(lib, 1)), {}));
  EXPECT_EQ(size(lib, here), "400x600");
  EXPECT_EQ(test::shown_sides(here_thumbnail), "rg");
  // A folder that is watched no more when its task runs loses its row.
  EXPECT_TRUE(f.main_connection()->exec("DELETE FROM watch_directories WHERE id = 2"));
  ASSERT_TRUE(run_orientation_check(*ctx, lib, payload(lib, 2, folder_path(lib, 2)), {}));
  EXPECT_EQ(owed(lib), "");
}

}  // namespace
}  // namespace varnica::services::task_queue
