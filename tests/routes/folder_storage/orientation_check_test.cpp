// Pictures imported before a still's EXIF orientation and a video's display rotation were
// read are corrected once by the first start after the change: the sizes the listing shows
// and the thumbnails, in folders with their own database and in folders moved into the main
// database, through the real server, start-up worker and task queue.
#include "routes/folder_storage/two_folder_library.hpp"
#include "services/folder_store/folder_store.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/import.hpp"
#include "support/image_fixture.hpp"
#include "support/media_clips.hpp"

#include <gtest/gtest.h>

#include <set>

namespace varnica::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OrientationCheck : public ::testing::TestWithParam<Storage> {
 protected:
  // Imports the file with the real importer, then leaves its row and thumbnail as an earlier
  // version did: the stored pixels' size, and (for a still) a thumbnail of the stored pixels.
  void import_as_before(std::int64_t directory_id, const fs::path& file,
                        std::pair<int, int> stored_size) {
    auto outcome = services::importer::import_file(lib_.server().state().events->library,
                                                   lib_.library(), file.string(), directory_id,
                                                   false);
    ASSERT_TRUE(outcome && outcome->image_id) << file;
    auto store = services::folder_store::FolderStore::open(lib_.library(), directory_id);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->conn().execute("UPDATE images SET width = ?1, height = ?2 WHERE id = ?3",
                                      stored_size.first, stored_size.second,
                                      *outcome->image_id));
    if (services::importer::is_video_file(file)) return;
    write_sided_image(thumbnail_of(file), 400, 267, 0);
  }

  // Where the library keeps the thumbnail of the file's content.
  fs::path thumbnail_of(const fs::path& file) {
    return lib_.library().thumbnails_dir() /
           (services::importer::compute_file_hash(file).value() + ".webp");
  }

  // The listed pictures by path: their size, and how their thumbnail shows them.
  std::map<std::string, std::pair<json, std::string>> shown(const std::string& query = "") {
    std::map<std::string, std::pair<json, std::string>> out;
    for (const auto& [path, item] : lib_.listed(query)) {
      const auto answer = lib_.client().get(item["thumbnail_url"].get<std::string>());
      EXPECT_EQ(answer.status, 200) << path;
      const fs::path file = scratch_ / (std::to_string(out.size()) + ".webp");
      write_file(file, answer.body);
      out[path] = {json::array({item["width"], item["height"]}),
                   path.ends_with(".mp4") ? "" : shown_sides(file)};
    }
    return out;
  }

  TwoFolderLibrary lib_{GetParam()};
  TempDir scratch_;
};

INSTANTIATE_TEST_SUITE_P(BothStores, OrientationCheck, ::testing::Values(Storage::Own, Storage::Main),
                         [](const auto& info) {
                           return info.param == Storage::Own ? std::string("own")
                                                             : std::string("main");
                         });

TEST_P(OrientationCheck, PicturesImportedBeforeAreCorrectedByOneStart) {
  write_sided_image(lib_.folder(1) / "phone6.jpg", 600, 400, 6);
  write_sided_image(lib_.folder(1) / "flat1.jpg", 600, 400, 1);
  write_sided_image(lib_.folder(2) / "phone8.jpg", 600, 400, 8);
  write_sided_image(lib_.folder(2) / "untagged.jpg", 600, 400, 0);
  fs::copy_file(media_clip(Clip::H264Portrait), lib_.folder(2) / "phone.mp4");
  import_as_before(1, lib_.folder(1) / "phone6.jpg", {600, 400});
  import_as_before(1, lib_.folder(1) / "flat1.jpg", {600, 400});
  import_as_before(2, lib_.folder(2) / "phone8.jpg", {600, 400});
  import_as_before(2, lib_.folder(2) / "untagged.jpg", {600, 400});
  import_as_before(2, lib_.folder(2) / "phone.mp4", {320, 180});
  // What the main database's migration records on the first opening after the change.
  lib_.main_sql("INSERT INTO orientation_checks (directory_id) SELECT id FROM watch_directories");
  EXPECT_TRUE(lib_.listed("&orientation=portrait").empty());
  const std::string flat_thumbnail = read_file(thumbnail_of(lib_.folder(1) / "flat1.jpg"));

  lib_.restart();
  using Shown = std::map<std::string, std::pair<json, std::string>>;
  // 6 brings the red left edge to the top of the thumbnail, 8 the blue right one.
  EXPECT_EQ(shown("&orientation=portrait"),
            (Shown{{"dir1/phone6.jpg", {{400, 600}, "rg"}},
                   {"dir2/phone.mp4", {{180, 320}, ""}},
                   {"dir2/phone8.jpg", {{400, 600}, "bg"}}}));
  EXPECT_EQ(shown("&orientation=landscape"),
            (Shown{{"dir1/a.png", {{40, 30}, "gg"}},
                   {"dir1/b.png", {{40, 30}, "gg"}},
                   {"dir1/flat1.jpg", {{600, 400}, "gr"}},
                   {"dir2/c.png", {{40, 30}, "gg"}},
                   {"dir2/d.png", {{40, 30}, "gg"}},
                   {"dir2/untagged.jpg", {{600, 400}, "gr"}}}));
  EXPECT_EQ(read_file(thumbnail_of(lib_.folder(1) / "flat1.jpg")), flat_thumbnail);
  EXPECT_EQ(lib_.main_text("SELECT COUNT(*) FROM orientation_checks"), "0");
  EXPECT_EQ(lib_.main_text("SELECT group_concat(status) FROM task_queue WHERE task_type = "
                           "'correct_orientation'"),
            "completed,completed");

  // Once done, a later start checks nothing again.
  lib_.restart();
  EXPECT_EQ(lib_.main_text("SELECT COUNT(*) FROM task_queue WHERE task_type = 'correct_orientation'"),
            "2");
}

}  // namespace
}  // namespace varnica::test
