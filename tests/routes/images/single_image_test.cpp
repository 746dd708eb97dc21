// The routes of one image through the real server over a library the test imports with the
// real importer: detail, media file, thumbnail and preview frames (real FFmpeg), also for
// pictures a real migration moved into the main database, and the visibility rules through the
// whole application router with an injected LAN peer.
#include "app/state.hpp"
#include "platform/process.hpp"
#include "routes/app_router.hpp"
#include "routes/images/imported_library_fixture.hpp"
#include "routes/images/library_routes_fixture.hpp"
#include "services/access/claims.hpp"
#include "services/events.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises the routes of a single image end to end: files are written into a watched folder,
// import() records them, and the answers are compared with the databases and the files on disk.
// query() builds the address from directory, library and content hash, and the hash ties a URL to
// one version of the picture. Preview stills are made in the background, so those tests ask
// repeatedly until the set is ready. The visibility test hands requests straight to the
// application router, because it has to choose the peer address itself.
class SingleImageRoutes : public test::ImportedLibraryTest {
 protected:
  // Reads the directory's own database, so it serves only while the picture is recorded there, not
  // after a migration into the main database.
  std::string hash_of(std::int64_t directory_id, std::int64_t image_id) {
    return dir_text(directory_id,
                    "SELECT file_hash FROM images WHERE id = " + std::to_string(image_id));
  }

  static std::string query(std::int64_t directory_id, const std::string& library_id,
                           const std::string& file_hash = "") {
    // An empty hash leaves file_hash out, which lets a test ask without naming a version. Nothing
    // is percent-encoded, so the arguments must already be fit for a URL.
    std::string q = "?directory_id=" + std::to_string(directory_id) + "&library_id=" + library_id;
    if (!file_hash.empty()) q += "&file_hash=" + file_hash;
    return q;
  }
};

TEST_F(SingleImageRoutes, DetailCountsViewsAndCarriesTagsFilesAndUrls) {
  const fs::path folder = add_directory(1);
  test::write_solid_image(folder / "one.png", 40, 20, {10, 20, 30});
  const std::int64_t id = import(1, folder / "one.png");
  const std::string hash = hash_of(1, id);
  main_sql(
      "INSERT INTO tags (id, name, category) VALUES (10, 'cat', 'general'), (11, 'ann', "
      "'artist')");
  // Tag 99 has no row in tags and must be left out of the answer, which lists just two tags.
  dir_sql(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(id) +
                 ", 10), (" + std::to_string(id) + ", 11), (" + std::to_string(id) + ", 99);" +
                 "UPDATE images SET detected_ages = '[31, 40]' WHERE id = " + std::to_string(id));
  auto client = server_.client();

  const std::string target = "/api/images/" + std::to_string(id);
  // primary is accepted as a name for the library, but the answer and its URLs carry the real
  // uuid.
  auto first = client.get(target + "?directory_id=1&library_id=primary");
  ASSERT_EQ(first.status, 200) << first.body;
  // Compares the raw text, since parsing would sort the keys and hide the order in which they were
  // written.
  EXPECT_EQ(first.body.rfind(R"({"age_detection_data":null,"created_at":)", 0), 0u) << first.body;
  const json a = first.json();
  const std::string uuid = library().uuid;
  EXPECT_EQ(a["library_id"], uuid);
  EXPECT_EQ(a["directory_id"], 1);
  EXPECT_EQ(a["file_hash"], hash);
  // The ages come back as the stored text, not as a JSON array.
  EXPECT_EQ(a["detected_ages"], "[31, 40]");
  // ann comes before cat although its tag id is higher, so the tags are not in id order.
  EXPECT_EQ(a["tags"].dump(),
            R"([{"category":"artist","name":"ann"},{"category":"general","name":"cat"}])");
  EXPECT_EQ(
      a["files"].dump(),
      json::array(
          {{{"exists", true}, {"path", (folder / "one.png").string()}, {"status", "available"}}})
          .dump());
  EXPECT_EQ(a["file_status"], "available");
  EXPECT_EQ(a["thumbnail_url"],
            target + "/thumbnail?directory_id=1&library_id=" + uuid + "&file_hash=" + hash);
  EXPECT_EQ(a["url"], target + "/file?directory_id=1&library_id=" + uuid + "&file_hash=" + hash);
  // Pins the number of fields, so that a field added or dropped by accident is noticed.
  EXPECT_EQ(a.size(), 29u);

  // Without a directory the id is found in its directory database; each call counts a view.
  const json b = client.get(target).json();
  EXPECT_EQ(b["directory_id"], 1);
  // The first request counted one view and this one another, so the counter is one higher than in
  // the first answer.
  EXPECT_EQ(b["view_count"].get<int>(), a["view_count"].get<int>() + 1);
  EXPECT_EQ(b["library_id"], uuid);

  auto missing_dir = client.get(target + "?directory_id=9");
  EXPECT_EQ(missing_dir.status, 404);
  EXPECT_EQ(detail(missing_dir), "Image " + std::to_string(id) + " not found in directory 9");
  // Asking for an unknown directory must not leave an empty database behind, as opening a SQLite
  // file for writing would.
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "9.db"));
  EXPECT_EQ(detail(client.get(target + "?library_id=nope")),
            "Library 'nope' not found or not mounted");
}

TEST_F(SingleImageRoutes, DetailOfABareIdReadsTheOneDatabaseHoldingIt) {
  add_directory(1);
  main_sql(
      "INSERT INTO images (id, filename, file_hash, view_count) VALUES (5, 'main5.png', 'm5', 0),"
      " (6, 'main6.png', 'm6', 3)");
  // The count is 2 to the power of 32, one more than an unsigned 32-bit integer holds. That makes
  // this row unreadable, while id 5 in the main database reads normally.
  dir_sql(1,
          "INSERT INTO images (id, filename, file_hash, view_count) VALUES (5, 'dir5.png', 'd5', "
          "4294967296)");
  auto client = server_.client();

  // Id 6 lives only in the main database: its row and tags with URLs that name it by its
  // library alone (it has no file row in a directory), and nothing else.
  const json main_only = client.get("/api/images/6").json();
  EXPECT_EQ(main_only["filename"], "main6.png");
  const std::string uuid = library().uuid;
  EXPECT_EQ(main_only["thumbnail_url"], "/api/images/6/thumbnail?library_id=" + uuid + "&file_hash=m6");
  EXPECT_EQ(main_only["url"], "/api/images/6/file?library_id=" + uuid + "&file_hash=m6");
  EXPECT_EQ(main_only["tags"], json::array());
  // Four fields fewer than the 29 of a picture in a directory database; files is one of those left
  // out.
  EXPECT_EQ(main_only.size(), 25u);
  EXPECT_FALSE(main_only.contains("files"));

  // Id 5 is in a directory database and in the main database: two pictures, so the bare id
  // is refused; named with its directory, that row alone is read (here unreadable).
  auto held = client.get("/api/images/5");
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(detail(held), "Image id 5 names images in several directories");
  // The directory's row is unreadable, and the answer is not found. The main database's id 5 must
  // not step in for it, because that is a different picture.
  EXPECT_EQ(detail(client.get("/api/images/5?directory_id=1")), "Image 5 not found in directory 1");
  // Here 404 is an image id that neither database holds.
  EXPECT_EQ(detail(client.get("/api/images/404")), "Image not found");

  // Two folders holding id 7: the bare id is refused, each address reads its own picture.
  add_directory(2);
  dir_sql(1, "INSERT INTO images (id, filename, file_hash) VALUES (7, 'one7.png', 'o7')");
  dir_sql(2, "INSERT INTO images (id, filename, file_hash) VALUES (7, 'two7.png', 't7')");
  EXPECT_EQ(detail(client.get("/api/images/7")), "Image id 7 names images in several directories");
  // With its directory named, the same id is no longer ambiguous.
  EXPECT_EQ(client.get("/api/images/7?directory_id=2").json()["filename"], "two7.png");
}

TEST_F(SingleImageRoutes, MediaFileAnswersRangesHeadVersionsAndMissingFiles) {
  const fs::path folder = add_directory(1);
  // Ten digits make each byte range readable in the answer. The upper-case extension checks that
  // the content type is found regardless of case.
  test::write_file(folder / "clip.MP4", "0123456789");
  const std::int64_t id = import(1, folder / "clip.MP4");
  const std::string hash = hash_of(1, id);
  const std::string base = "/api/images/" + std::to_string(id) + "/file";
  auto client = server_.client();
  // The capture has to exist before the requests whose log lines are checked further down.
  test::LogCapture log;

  auto whole = client.get(base + query(1, "primary", hash));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  // Media files may not be cached even when the URL names the hash, unlike thumbnails, which are
  // sent as immutable.
  EXPECT_EQ(whole.header("cache-control"), "no-store");

  // Both ends of a range are inclusive, so 0-0 is one byte out of ten.
  auto part = client.get(base + query(1, library().uuid), {{"Range", "bytes=0-0"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 0-0/10");
  EXPECT_EQ(part.header("content-length"), "1");
  EXPECT_EQ(part.body, "0");

  // Several ranges in one request are refused as a whole. The star form of Content-Range tells the
  // client the full size.
  auto several = client.get(base + query(1, "primary"), {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(several.status, 416);
  EXPECT_EQ(several.header("content-range"), "bytes */10");
  EXPECT_EQ(several.body, "Cannot serve multipart range requests");
  EXPECT_TRUE(log.contains("[Media] Non-success response for image_id=" + std::to_string(id) +
                           " directory_id=1 library_id=primary path=" +
                           (folder / "clip.MP4").string() + " status=416 Range Not Satisfiable"));

  // HEAD reports the length that GET would send, with no body.
  auto head = client.head(base + query(1, "primary"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_TRUE(head.body.empty());

  struct Refusal {
    std::string target;
    int status;
    std::string detail;
  };
  // The order of the checks shows in the messages: directory_id is asked for first, then
  // library_id. A hash has to match beyond a prefix of 15 characters, so a shortened one counts as
  // another version.
  const Refusal refusals[] = {
      {base, 400, "directory_id is required"},
      {base + "?directory_id=1", 400, "library_id is required"},
      {base + query(1, "primary", "0000000000000000"), 404, "Media version is no longer current"},
      {base + query(1, "primary", hash.substr(0, 15)), 404, "Media version is no longer current"},
      {base + query(7, "primary"), 404, "Directory not found"},
      {"/api/images/999/file" + query(1, "primary"), 404, "Image not found"},
  };
  for (const auto& r : refusals) {
    auto answer = client.get(r.target);
    EXPECT_EQ(answer.status, r.status) << r.target;
    EXPECT_EQ(detail(answer), r.detail) << r.target;
  }
  // The refused request for directory 7 must not have created a database for it.
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "7.db"));

  // Two rows: the first file gone, the second with the current content is sent; with the
  // second changed on disk as well no recorded file has this version.
  fs::rename(folder / "clip.MP4", folder / "copy.mp4");
  // The first row still names clip.MP4, which has just been renamed away, and this second row
  // names where the content is now.
  dir_sql(1, "INSERT INTO image_files (image_id, original_path) VALUES (" + std::to_string(id) +
                 ", '" + (folder / "copy.mp4").string() + "')");
  EXPECT_EQ(client.get(base + query(1, "primary")).body, "0123456789");
  // The new content is also ten bytes long, so a comparison of sizes alone would not notice the
  // change.
  test::write_file(folder / "copy.mp4", "changed!!!");
  EXPECT_EQ(detail(client.get(base + query(1, "primary"))),
            "No file matches the current image version");

  // One row whose file is gone from a folder that exists.
  dir_sql(1, "DELETE FROM image_files WHERE original_path LIKE '%copy.mp4'");
  auto gone = client.get(base + query(1, "primary"));
  EXPECT_EQ(gone.status, 404);
  // With a single row left, the answer says that the file is gone. With two rows it spoke of no
  // matching version.
  EXPECT_EQ(detail(gone), "File not found on disk");
  EXPECT_TRUE(log.contains("[Media] File missing for image_id=" + std::to_string(id)));

  dir_sql(1, "UPDATE image_files SET file_exists = 0");
  // The hash is wrong too, yet the message is about the file: a row marked as absent is refused
  // before versions are compared.
  EXPECT_EQ(detail(client.get(base + query(1, "primary", "stale"))), "Image file not found");
}

TEST_F(SingleImageRoutes, ThumbnailIsServedImmutableAndMadeAgainAtItsServedSize) {
  const fs::path folder = add_directory(1);
  test::write_solid_image(folder / "wide.png", 800, 400, {200, 10, 10});
  const std::int64_t id = import(1, folder / "wide.png");
  const std::string hash = hash_of(1, id);
  // Thumbnails are named by the first 16 characters of the content hash.
  const fs::path thumb = library().thumbnails_dir() / (hash.substr(0, 16) + ".webp");
  ASSERT_EQ(test::read_image(thumb).width, 400) << "the importer's own size";
  const std::string base = "/api/images/" + std::to_string(id) + "/thumbnail";
  auto client = server_.client();

  auto served = client.get(base + query(1, "primary", hash));
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.header("content-type"), "image/webp");
  EXPECT_EQ(served.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(served.body, test::read_file(thumb));
  // The hash may be left out, and the library may be named by uuid instead of primary; the bytes
  // are the same.
  EXPECT_EQ(client.get(base + query(1, library().uuid)).body, served.body);

  fs::remove(thumb);
  auto remade = client.get(base + query(1, "primary"));
  ASSERT_EQ(remade.status, 200) << remade.body;
  const auto img = test::read_image(thumb);
  // 800 by 400 is remade at 300 by 150, smaller than the 400 pixels the importer made. A test that
  // expects 400 must therefore read the thumbnail before it is removed.
  EXPECT_EQ(img.width, 300);
  EXPECT_EQ(img.height, 150);
  for (const auto& e : fs::directory_iterator(library().thumbnails_dir())) {
    // Making the thumbnail must leave none of its working files in the folder.
    EXPECT_EQ(e.path().filename().string().find(".thumbnail-output-"), std::string::npos);
  }

  // The comparison of hashes respects case, so the same digits in upper case count as another
  // version. The cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(detail(client.get(base + query(1, "primary", upper))),
            "Thumbnail version is no longer current");

  // The file was edited outside the program: no thumbnail is made from other content.
  fs::remove(thumb);
  // Size and name stay as they were and only the color changes, so just the content can tell that
  // this is no longer the recorded picture.
  test::write_solid_image(folder / "wide.png", 800, 400, {0, 0, 255});
  EXPECT_EQ(detail(client.get(base + query(1, "primary"))), "Thumbnail not found");
  EXPECT_FALSE(fs::exists(thumb));

  // A discarded or absent file shows no thumbnail, even when the file exists.
  test::write_file(thumb, "webp");
  // A thumbnail file was put back first, so the refusal comes from the discarded mark and not from
  // a missing thumbnail.
  dir_sql(1, "UPDATE image_files SET curation_discarded_at = '2026-01-01'");
  EXPECT_EQ(detail(client.get(base + query(1, "primary"))), "Image file not found");
  EXPECT_EQ(detail(client.get(base)), "directory_id is required");
}

// A real clip of `seconds` with a key frame every `gop` frames at 10 frames per second.
void make_clip(const fs::path& file, int seconds, int gop) {
  // testsrc draws 160 by 120 at 10 frames per second, so 3 seconds give 30 frames. With gop 5 a
  // key frame comes at least every half second; with gop 1000 the clip has just the first one.
  auto made = platform::run_process(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                 "testsrc=size=160x120:rate=10:duration=" + std::to_string(seconds), "-g",
                 std::to_string(gop), "-pix_fmt", "yuv420p", file.string()});
  // An ASSERT in a helper leaves only the helper. The calling test goes on and fails later, at the
  // import or at its first check.
  ASSERT_TRUE(made && made->succeeded());
}

TEST_F(SingleImageRoutes, PreviewFramesAreGeneratedThenServed) {
  const fs::path folder = add_directory(1);
  make_clip(folder / "clip.mp4", 3, 5);
  test::write_solid_image(folder / "photo.png", 8, 8, {1, 2, 3});
  const std::int64_t video = import(1, folder / "clip.mp4");
  const std::int64_t photo = import(1, folder / "photo.png");
  const std::string hash = hash_of(1, video);
  const std::string frames = "/api/images/" + std::to_string(video) + "/preview-frames";
  auto client = server_.client();

  // The first candidate no longer has the content; the second one is used.
  fs::copy_file(folder / "clip.mp4", folder / "copy.mp4");
  // The recorded first file now holds other content while the copy keeps the original bytes, so
  // generation has to pass over the first row.
  test::write_file(folder / "clip.mp4", "edited");
  dir_sql(1, "INSERT INTO image_files (image_id, original_path) VALUES (" + std::to_string(video) +
                 ", '" + (folder / "copy.mp4").string() + "')");

  auto first = client.get(frames + query(1, "primary", hash));
  ASSERT_EQ(first.status, 200) << first.body;
  // The first request starts the work and answers at once with an empty list instead of waiting
  // for FFmpeg.
  EXPECT_EQ(first.body, R"({"count":0,"frames":[],"generating":true,"is_video":true})");

  json ready = json::object();
  // Waits at most 600 times 100 ms, one minute. value() gives 0 for the empty object of the first
  // round, where the count key is absent.
  for (int i = 0; i < 600 && ready.value("count", 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ready = client.get(frames + query(1, "primary", hash)).json();
  }
  ASSERT_EQ(ready["count"], 8) << ready.dump();
  EXPECT_EQ(ready["generating"], false);
  const std::string uuid = library().uuid;
  // The stills are numbered from 0, so the last of the eight is 7. Its URL carries the same hash
  // as the request.
  EXPECT_EQ(ready["frames"][7], "/api/images/" + std::to_string(video) +
                                    "/preview-frame/7?directory_id=1&library_id=" + uuid +
                                    "&file_hash=" + hash);
  const fs::path folder_of_preview = library().root / "previews" / hash.substr(0, 16);
  // The marker file stands for a finished set; its effect is checked at the end of this test.
  EXPECT_EQ(test::read_file(folder_of_preview / ".complete"), "complete\n");
  EXPECT_EQ(test::read_image(folder_of_preview / "frame_0.webp").width, 400);

  const std::string frame = "/api/images/" + std::to_string(video) + "/preview-frame/";
  // A still is sent whole with status 200 even when a range is asked for, unlike the media file.
  auto still = client.get(frame + "3" + query(1, "primary", hash), {{"Range", "bytes=0-0"}});
  EXPECT_EQ(still.status, 200);
  EXPECT_EQ(still.header("content-type"), "image/webp");
  EXPECT_EQ(still.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(still.body, test::read_file(folder_of_preview / "frame_3.webp"));

  // The index is checked before the address: 8 is refused for its range although the request names
  // no directory, while 7 gets as far as the missing directory_id.
  EXPECT_EQ(detail(client.get(frame + "8")), "Invalid frame index (must be 0-7)");
  EXPECT_EQ(detail(client.get(frame + "7")), "directory_id is required");
  EXPECT_EQ(detail(client.get(frame + "7?directory_id=1&library_id=primary")),
            "file_hash is required");
  EXPECT_EQ(detail(client.get(frame + "1" + query(1, "primary", "stale"))),
            "Preview version is no longer current");
  // For a photo the answer has neither count nor generating, so a client has to look at is_video
  // first.
  EXPECT_EQ(client
                .get("/api/images/" + std::to_string(photo) + "/preview-frames" +
                     query(1, "primary", hash_of(1, photo)))
                .body,
            R"({"frames":[],"is_video":false})");

  // Without its marker the preview is no preview.
  fs::remove(folder_of_preview / ".complete");
  // frame_0.webp is still on disk here; the missing marker alone makes the route refuse it.
  EXPECT_EQ(detail(client.get(frame + "0" + query(1, "primary", hash))), "Preview frame not found");
}

TEST_F(SingleImageRoutes, AClipWithOneKeyFrameGetsEightWholeFrames) {
  const fs::path folder = add_directory(1);
  // 30 frames with a key frame interval of 1000 leave a single key frame, so eight stills cannot
  // come from key frames alone.
  make_clip(folder / "one_key.mp4", 3, 1000);
  const std::int64_t video = import(1, folder / "one_key.mp4");
  const std::string hash = hash_of(1, video);
  const std::string frames = "/api/images/" + std::to_string(video) + "/preview-frames" +
                             query(1, "primary", hash);
  auto client = server_.client();
  // This first request also starts the generation; the loop then asks until the stills are there.
  json ready = client.get(frames).json();
  for (int i = 0; i < 600 && ready.value("count", 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ready = client.get(frames).json();
  }
  ASSERT_EQ(ready["count"], 8) << ready.dump();
  const fs::path preview = library().root / "previews" / hash.substr(0, 16);
  for (int i = 0; i < 8; ++i) {
    const auto still = test::read_image(preview / ("frame_" + std::to_string(i) + ".webp"));
    // The loader follows from the content and not from the file name, so this shows that each
    // still really is WebP.
    EXPECT_EQ(still.loader, "webpload") << i;
    EXPECT_EQ(still.width, 400) << i;
    // 160 by 120 enlarged 2.5 times to a width of 400 is 300 high.
    EXPECT_EQ(still.height, 300) << i;
  }
}

TEST_F(SingleImageRoutes, AFailedPreviewGenerationIsToldOnceThenTriedAgain) {
  const fs::path folder = add_directory(1);
  // One frame of 0.1 s: too short for a preview, so every generation ends without one.
  auto made = platform::run_process(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=0.1",
                 "-pix_fmt", "yuv420p", (folder / "blink.mp4").string()});
  ASSERT_TRUE(made && made->succeeded());
  const std::int64_t video = import(1, folder / "blink.mp4");
  const std::string frames = "/api/images/" + std::to_string(video) + "/preview-frames" +
                             query(1, "primary", hash_of(1, video));
  auto client = server_.client();

  EXPECT_EQ(client.get(frames).json()["generating"], true);
  // Starts out as generating so that the loop body runs at least once.
  json answer = json::object({{"generating", true}});
  for (int i = 0; i < 600 && answer["generating"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = client.get(frames).json();
  }
  // The loop stops at the first answer that is no longer generating, and that answer must be the
  // one compared: the failure is told once, and a further request already starts a new attempt.
  EXPECT_EQ(answer.dump(), R"({"count":0,"frames":[],"generating":false,"is_video":true})");
  EXPECT_EQ(client.get(frames).json()["generating"], true) << "the next request tries again";
}

TEST_F(SingleImageRoutes, AfterAMigrationWithItsSourcesDeletedEveryListedPictureIsServed) {
  const fs::path one = add_directory(1);
  const fs::path two = add_directory(2);
  test::write_solid_image(one / "a.png", 64, 32, {200, 0, 0});
  test::write_solid_image(one / "b.png", 20, 40, {0, 200, 0});
  test::write_solid_image(two / "c.png", 30, 30, {0, 0, 200});
  make_clip(two / "clip.mp4", 3, 5);
  for (const auto& [dir, file] : std::vector<std::pair<std::int64_t, fs::path>>{
           {1, one / "a.png"}, {1, one / "b.png"}, {2, two / "c.png"}, {2, two / "clip.mp4"}})
    import(dir, file);
  // From here on the pictures are rows of the main database, so hash_of, which reads a directory
  // database, no longer applies.
  migrate_and_delete_sources();
  const std::string uuid = library().uuid;
  auto client = server_.client();

  const json list = get("/api/images?per_page=50");
  ASSERT_EQ(list["total"], 4) << list.dump();
  std::string video_frames;
  for (const json& item : list["images"]) {
    SCOPED_TRACE(item["original_filename"].get<std::string>());
    EXPECT_EQ(item["library_id"], uuid);
    const std::string url = item["url"];
    auto thumbnail = client.get(item["thumbnail_url"]);
    ASSERT_EQ(thumbnail.status, 200) << item["thumbnail_url"] << " " << thumbnail.body;
    EXPECT_EQ(thumbnail.header("content-type"), "image/webp");
    auto file = client.get(url);
    ASSERT_EQ(file.status, 200) << url << " " << file.body;
    // The file is compared with what is on disk at the listed path, so serving another picture's
    // bytes would fail.
    EXPECT_EQ(file.body, test::read_file(item["file_path"].get<std::string>()));

    const std::string id = std::to_string(item["id"].get<std::int64_t>());
    // The library alone is enough to name the picture, because no directory has a database of its
    // own at this point.
    const json detail = get("/api/images/" + id + "?library_id=" + uuid);
    EXPECT_EQ(detail["filename"], item["filename"]);
    EXPECT_EQ(detail["url"], url);
    // The URL's address reaches the same row.
    const std::string directory = url.substr(url.find("directory_id="), 14);
    EXPECT_EQ(get("/api/images/" + id + "?" + directory + "&library_id=" + uuid)["thumbnail_url"],
              item["thumbnail_url"]);
    if (item["original_filename"] == "clip.mp4") {
      // Takes over the whole query of the file URL, hash included, which the preview route
      // requires.
      video_frames = "/api/images/" + id + "/preview-frames" + url.substr(url.find('?'));
    }
  }

  // The video plays like any other: its stills are made from the main database's file row.
  ASSERT_FALSE(video_frames.empty());
  json frames = json::object();
  for (int i = 0; i < 600 && frames.value("count", 0) == 0; ++i) {
    frames = get(video_frames);
    // Sleeps only while nothing is ready, so the loop ends without a last needless pause.
    if (frames.value("count", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(frames["count"], 8) << frames.dump();
  const std::string still = frames["frames"][3];
  // The stills keep naming directory 2 although the row itself now lives in the main database.
  EXPECT_NE(still.find("directory_id=2&library_id=" + uuid), std::string::npos) << still;
  EXPECT_EQ(client.get(still).status, 200);

  // One directory's listing, and a thumbnail made again from the main database's file row.
  const json only = get("/api/images?directory_id=1");
  ASSERT_EQ(only["total"], 2);
  // Picks a.png by name, so the test does not depend on the order of the two pictures.
  const json& a =
      only["images"][0]["original_filename"] == "a.png" ? only["images"][0] : only["images"][1];
  const std::string hash = a["file_hash"];
  fs::remove(library().thumbnails_dir() / (hash.substr(0, 16) + ".webp"));
  auto remade = client.get(a["thumbnail_url"]);
  ASSERT_EQ(remade.status, 200) << remade.body;
  // The picture is 64 pixels wide and is enlarged to the 300 pixels used when a thumbnail is made
  // again.
  EXPECT_EQ(test::read_image(library().thumbnails_dir() / (hash.substr(0, 16) + ".webp")).width,
            300);

  // A picture whose directory went away is named by its library alone.
  main_sql("UPDATE image_files SET watch_directory_id = NULL WHERE original_path LIKE '%c.png'");
  const json all = get("/api/images?per_page=50");
  for (const json& item : all["images"]) {
    if (item["original_filename"] != "c.png") continue;
    const std::string url = item["url"];
    // With no directory on the file row, the URL leaves the parameter out altogether, and the
    // address must still be served.
    EXPECT_EQ(url.find("directory_id"), std::string::npos) << url;
    EXPECT_EQ(client.get(url).status, 200);
    EXPECT_EQ(client.get(item["thumbnail_url"]).status, 200);
  }
}

// After a migration, a folder added later keeps its own database: the main database's
// pictures are still listed beside it, merged in sort order and paged, and a collection given
// one of them shows it with the listing's URLs, which are served.
TEST_F(SingleImageRoutes, MainDatabasePicturesAreListedAndCollectedBesideDirectoryDatabases) {
  const fs::path one = add_directory(1);
  test::write_solid_image(one / "a.png", 64, 32, {200, 0, 0});
  test::write_solid_image(one / "c.png", 20, 40, {0, 200, 0});
  import(1, one / "a.png");
  import(1, one / "c.png");
  // The order matters: the migration runs while directory 1 is the only one, so directory 2, added
  // afterwards, keeps its own database.
  migrate_and_delete_sources();
  const fs::path two = add_directory(2);
  test::write_solid_image(two / "b.png", 30, 30, {0, 0, 200});
  // The row is written by hand with the made-up hash hb, because this picture is only looked for
  // in the listing and never fetched.
  dir_sql(2,
          "INSERT INTO images (id, filename, original_filename, file_hash) VALUES (1, 'b.png', "
          "'b.png', 'hb');"
          "INSERT INTO image_files (image_id, original_path) VALUES (1, '" +
              (two / "b.png").string() + "');");
  const std::string uuid = library().uuid;
  auto client = server_.client();

  // The same merge is expected across all libraries and within the primary one, hence two passes.
  for (const std::string scope : {"", "&library_id=primary"}) {
    SCOPED_TRACE(scope);
    std::vector<std::string> names;
    // Three pictures at two per page: a and b, then c. b comes from the directory database and
    // falls between two rows of the main one, so a merge that keeps the sources apart gives
    // another order.
    for (int page = 1; page <= 2; ++page) {
      const json list =
          get("/api/images?sort=filename_asc&per_page=2&page=" + std::to_string(page) + scope);
      EXPECT_EQ(list["total"], 3);
      for (const json& item : list["images"]) names.push_back(item["original_filename"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  }

  json a;
  const json all = get("/api/images?per_page=50");
  for (const json& item : all["images"])
    if (item["original_filename"] == "a.png") a = item;
  ASSERT_TRUE(a.is_object());
  // A null directory_id marks the picture as one of the main database's.
  EXPECT_TRUE(a["directory_id"].is_null());
  EXPECT_EQ(client.get(a["thumbnail_url"]).status, 200) << a["thumbnail_url"];
  EXPECT_EQ(client.get(a["url"]).status, 200) << a["url"];

  const json made = call("POST", "/api/collections", 200, R"({"name":"c"})");
  const std::string base = "/api/collections/" + std::to_string(made["id"].get<std::int64_t>());
  // The innermost pairs form one object and the braces around them an array with that single item.
  // The null directory_id is sent just as the listing reported it.
  const json body = {
      {"items", {{{"library_id", "primary"}, {"directory_id", nullptr}, {"image_id", a["id"]}}}}};
  EXPECT_EQ(call("POST", base + "/items", 200, body.dump())["added"], 1);
  const json read = get(base);
  ASSERT_EQ(read["images"].size(), 1u) << read.dump();
  const json& entry = read["images"][0];
  EXPECT_TRUE(entry["directory_id"].is_null());
  // The collection must hand out the same address as the listing, since those URLs were just shown
  // to be served.
  EXPECT_EQ(entry["thumbnail_url"], a["thumbnail_url"]);
  EXPECT_EQ(entry["url"], a["url"]);
  EXPECT_EQ(get("/api/collections")["collections"][0]["cover_thumbnail_url"], a["thumbnail_url"]);
}

TEST_F(SingleImageRoutes, MainDatabaseAddressesAreCheckedLikeAnyOther) {
  add_directory(1);
  add_directory(2);
  // Directory 1 is marked as stored in the main database. Directory 2 stays a directory of the
  // library, but with its database deleted it has no pictures anywhere.
  main_sql("UPDATE watch_directories SET storage = 'main' WHERE id = 1");
  for (int d : {1, 2}) ASSERT_TRUE(library().directory_dbs.delete_directory_db(d));
  const fs::path file = media_ / "m.png";
  test::write_solid_image(file, 8, 8, {1, 2, 3});
  // mhash is not a digest of the file. With a single file row the media route sends the file all
  // the same, so the test needs no real hash.
  main_sql(
      "INSERT INTO images (id, filename, file_hash) VALUES (40, 'm.png', 'mhash');"
      "INSERT INTO image_files (image_id, original_path, watch_directory_id) VALUES (40, '" +
      file.string() + "', 1)");
  const std::string uuid = library().uuid;
  auto client = server_.client();
  const std::string q = "?library_id=" + uuid + "&file_hash=mhash";

  // Directory 1 has no database of its own: its pictures are the main database's.
  auto served = client.get("/api/images/40/file?directory_id=1&library_id=primary");
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, test::read_file(file));
  const json row = get("/api/images/40?directory_id=1");
  EXPECT_EQ(row["url"], "/api/images/40/file?directory_id=1&library_id=" + uuid +
                               "&file_hash=mhash");

  struct Refusal {
    std::string target;
    int status;
    std::string detail;
  };
  // A directory the library has and one it lacks are told apart: 2 answers that the image is not
  // there, 7 that the directory is not.
  const Refusal refusals[] = {
      // The image has no file row in directory 2, and 7 is no directory of the library.
      {"/api/images/40/file?directory_id=2&library_id=primary", 404, "Image not found"},
      {"/api/images/40?directory_id=2", 404, "Image 40 not found in directory 2"},
      {"/api/images/40/thumbnail?directory_id=7&library_id=primary", 404, "Directory not found"},
      {"/api/images/40/thumbnail?directory_id=1&library_id=primary&file_hash=old", 404,
       "Thumbnail version is no longer current"},
  };
  for (const auto& r : refusals) {
    auto answer = client.get(r.target);
    EXPECT_EQ(answer.status, r.status) << r.target;
    EXPECT_EQ(detail(answer), r.detail) << r.target;
  }
  // The library alone names the picture while no directory has a database of its own; once
  // one has, an id alone names no one picture.
  EXPECT_EQ(client.get("/api/images/40/thumbnail" + q).status, 404);  // no thumbnail made yet
  EXPECT_EQ(client.get("/api/images/40/file" + q).status, 200);
  // The statement itself does not matter. Running it gives directory 2 a database again, which is
  // enough to make the library-only address ambiguous although that database holds no image 40.
  dir_sql(2, "SELECT 1");
  EXPECT_EQ(detail(client.get("/api/images/40/file" + q)), "directory_id is required");
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "7.db"));
}

TEST_F(SingleImageRoutes, PreviewFramesRequireTheirKeysBeforeAnyLookup) {
  auto client = server_.client();
  // Index 7 is within the allowed range, so the second route gets past its index check and reaches
  // the checks of the keys.
  for (const std::string route : {"/api/images/1/preview-frames", "/api/images/1/preview-frame/7"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(detail(client.get(route)), "directory_id is required");
    EXPECT_EQ(detail(client.get(route + "?directory_id=1")), "library_id is required");
    // An unknown library and directory are not looked up before the hash is there.
    EXPECT_EQ(detail(client.get(route + "?directory_id=99&library_id=nope")),
              "file_hash is required");
    // With the library given, a missing directory is not refused here, because a library alone may
    // name a picture of the main database. The hash is the next thing asked for.
    EXPECT_EQ(detail(client.get(route + "?library_id=nope")), "file_hash is required");
    EXPECT_EQ(detail(client.get(route + "?directory_id=99&library_id=nope&file_hash=x")),
              "Library 'nope' not found or not mounted");
  }
}

TEST_F(SingleImageRoutes, HiddenDirectoriesAnswerNotFound) {
  const fs::path open = add_directory(1);
  const fs::path hidden = add_directory(2);
  // The clips differ in length, so their contents and hashes differ even though both images will
  // get id 1.
  make_clip(open / "a.mp4", 1, 5);
  make_clip(hidden / "b.mp4", 2, 5);
  const std::int64_t a = import(1, open / "a.mp4");
  const std::int64_t b = import(2, hidden / "b.mp4");
  // Two separate rules are prepared: directory 2 is hidden from LAN peers, and directory 1 is not
  // family safe, which matters only once family mode is locked. The user row is there for the
  // token to refer to.
  main_sql(
      "UPDATE watch_directories SET lan_visible = 0 WHERE id = 2;"
      "UPDATE watch_directories SET family_safe = 0 WHERE id = 1;"
      "INSERT INTO users (id, username, password_hash, access_level, can_write, is_active) "
      "VALUES (5, 'ann', 'x', 'local_network', 1, 1)");
  // The id, name and access level repeat the row inserted above; they need to be changed together.
  const services::access::Claims claims{5, "ann", "local_network", true, {}, {}, {}};
  const std::string token = services::access::sign_jwt(claims, server_.state().signing_secret);
  // The router is built on the server's shared state, so the family lock set near the end applies
  // to it without building it again.
  auto router = build_app_router(server_.shared_state(), std::nullopt);

  // Sends a request with a valid token and the current hash, so a 404 can only come from the
  // visibility rules. The peer address is set by hand, which a real connection would not allow.
  auto ask = [&](const std::string& peer, std::int64_t dir, std::int64_t id,
                 const std::string& route) {
    http::Request req;
    req.set_target("/api/images/" + std::to_string(id) + route +
                   query(dir, "primary", hash_of(dir, id)));
    req.peer_ip = peer;
    req.headers.set("authorization", "Bearer " + token);
    return router.handle(req).status;
  };
  // The empty entry is the detail route itself.
  const std::string routes[] = {"", "/file", "/thumbnail", "/preview-frames"};
  for (const std::string& route : routes) {
    SCOPED_TRACE(route);
    // The same user with the same token is let in or turned away by the peer address and the
    // directory alone. preview-frames answers 200 even while its stills are still being made.
    EXPECT_EQ(ask("192.168.1.20", 1, a, route), 200);
    EXPECT_EQ(ask("192.168.1.20", 2, b, route), 404);
    EXPECT_EQ(ask("127.0.0.1", 2, b, route), 200);
  }
  // Both images have id 1 in their own databases: a bare id names two pictures, refused
  // even for a LAN peer that sees only one of them, so it never reaches a picture by chance.
  ASSERT_EQ(a, b);
  http::Request bare;
  bare.set_target("/api/images/" + std::to_string(b));
  bare.peer_ip = "192.168.1.20";
  bare.headers.set("authorization", "Bearer " + token);
  const auto found = router.handle(bare);
  EXPECT_EQ(found.status, 400) << found.body;

  // The lock also binds the local peer, which the LAN rule above let through.
  server_.state().family_mode_locked = true;
  for (const std::string& route : routes) {
    SCOPED_TRACE(route);
    EXPECT_EQ(ask("127.0.0.1", 1, a, route), 404);
  }
}

// Every answer that carries a picture's bytes tells the browser to take its type as sent, and
// a file of a type a browser would run as a page (however its record came to name it) is sent
// as a sandboxed attachment, never shown on the program's own origin.
TEST_F(SingleImageRoutes, MediaAnswersAreNeverRunAsPages) {
  const fs::path folder = add_directory(1);
  test::write_solid_image(folder / "pic.png", 8, 8, {1, 2, 3});
  const std::int64_t png = import(1, folder / "pic.png");
  const std::string hash = hash_of(1, png);
  test::write_file(folder / "page.html", "<script>fetch('/api/users')</script>");
  test::write_file(folder / "drawing.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)");
  test::write_file(folder / "feed.xml", "<a/>");
  // These rows are inserted directly, without the importer, and share the placeholder hash pg. The
  // requests for them leave file_hash out.
  add_image(1, 101, "pg", (folder / "page.html").string());
  add_image(1, 102, "pg", (folder / "drawing.svg").string());
  add_image(1, 103, "pg", (folder / "feed.xml").string());
  auto client = server_.client();
  // page says whether the type is one a browser would run. For other files the two extra headers
  // must be absent, so that pictures can still be shown in place.
  const auto inert = [](const test::HttpResponse& r, bool page) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.has_header("content-security-policy"), page);
    EXPECT_EQ(r.has_header("content-disposition"), page);
    if (page) {
      EXPECT_EQ(r.header("content-security-policy"), "sandbox");
      EXPECT_EQ(r.header("content-disposition"), "attachment");
    }
  };
  // 101 is the HTML file and 102 the SVG, which can carry scripts just as a page can.
  for (const std::int64_t id : {101, 102}) {
    SCOPED_TRACE(id);
    inert(client.get("/api/images/" + std::to_string(id) + "/file" + query(1, "primary")), true);
  }
  // A type the table does not know goes as bytes to keep, which no browser shows.
  const auto xml = client.get("/api/images/103/file" + query(1, "primary"));
  inert(xml, false);
  // The generic type together with nosniff keeps a browser from guessing XML, so no sandbox header
  // is needed.
  EXPECT_EQ(xml.header("content-type"), "application/octet-stream");
  const std::string png_route = "/api/images/" + std::to_string(png);
  inert(client.get(png_route + "/file" + query(1, "primary", hash)), false);
  inert(client.get(png_route + "/thumbnail" + query(1, "primary", hash)), false);
  // The thumbnail's static address and the direct-file address are separate ways to a picture's
  // bytes and must send the same header.
  inert(client.get("/thumbnails/" + hash.substr(0, 16) + ".webp"), false);
  const std::string direct = server_.state().direct_files.register_file(folder / "pic.png");
  inert(client.get("/api/direct-files/" + direct), false);
}

TEST_F(SingleImageRoutes, ShortClipWithOneKeyFrameGetsAThumbnailOnImport) {
  const fs::path folder = add_directory(1);
  // 30 frames with one key frame, as in the preview test above, but here for the importer's own
  // thumbnail.
  make_clip(folder / "short.mp4", 3, 1000);
  const std::int64_t id = import(1, folder / "short.mp4");
  const fs::path thumb = library().thumbnails_dir() / (hash_of(1, id).substr(0, 16) + ".webp");
  // No route has been asked yet, so the thumbnail can only come from the import.
  ASSERT_TRUE(fs::exists(thumb));
  EXPECT_EQ(test::read_image(thumb).width, 400);
}

}  // namespace
}  // namespace varnica::routes::images
