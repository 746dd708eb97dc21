/*
 * Checks what importing one file does to a library's rows, thumbnails, per-directory counter and
 * broadcast events, using real databases and files in temporary folders. A fixture makes the
 * library, registers a watched directory and subscribes to the event channel, and each test then
 * writes media files, imports them and reads back what was stored. A derived fixture repeats the
 * central cases with the folders' pictures kept either in their own databases or in the main one.
 * Outcomes depend on the path first and the content hash second, so tests rewrite files and move
 * their modification times to get from one case to another. The last test covers the busy-retry
 * helper alone, with two connections to one SQLite file.
 */
#include "services/importer/import.hpp"

#include "db/library.hpp"
#include "platform/process.hpp"
#include "services/events.hpp"
#include "services/folder_store/folder_store.hpp"
#include "services/importer/file_identity.hpp"
#include "services/listing/image_list.hpp"
#include "services/metadata/generation.hpp"
#include "support/folder_storage_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/media_clips.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <thread>

namespace varnica::services::importer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A library in a temporary folder with one watched directory (its media in `media`).
class ImportTest : public ::testing::Test {
 protected:
  // The directory must be registered before anything is imported: its row id, read on the same
  // connection that inserted it, keys the directory's database and goes with every import. The
  // clock is handed over as a pointer, so options_ depends on clock_ living as long as the
  // fixture.
  void SetUp() override {
    auto lib = db::create_library(root_.path(), "Local Library");
    ASSERT_TRUE(lib) << lib.error().message;
    library_ = *lib;
    auto conn = *library_->pool->get();
    ASSERT_TRUE(conn->execute("INSERT INTO watch_directories (path) VALUES (?1)", media_.string()));
    directory_id_ = conn->last_insert_rowid();
    ASSERT_TRUE(library_->directory_dbs.create_directory_pool(directory_id_));
    options_.clock = &clock_;
  }

  // Sends through the fixture's own channel, so what an import announces shows up in events(). It
  // always imports into directory_id_; a test that needs another folder has to call import_file
  // itself.
  AppResult<ImportOutcome> import(const fs::path& path, bool fast = false) {
    return import_file(channel_, *library_, path.string(), directory_id_, fast, options_);
  }

  // The envelopes sent so far, as (type, data).
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    // Takes whatever is waiting without blocking and adds it to events_. Repeated calls therefore
    // return the whole history, not just the news: after one import, two calls in a row both give
    // one event.
    while (true) {
      auto got = subscription_.try_receive();
      if (got.kind != Subscription::Received::Kind::Message) break;
      auto envelope = nlohmann::json::parse(*got.text);
      EXPECT_TRUE(envelope.contains("timestamp"));
      events_.emplace_back(envelope.at("type").get<std::string>(), envelope.at("data"));
    }
    return events_;
  }

  // Reads the directory's own database, which holds this directory's pictures alone, so the
  // queries in these tests need no directory filter.
  db::PooledConnection dir_db() {
    return *(*library_->directory_dbs.create_directory_pool(directory_id_))->get();
  }

  // This is the counter kept in the library's main database, not a count of picture rows. The two
  // can differ: after a file is replaced there is one row but the counter says 2.
  std::int64_t image_count() {
    auto conn = *library_->pool->get();
    return test::query_int(*conn, "SELECT image_count FROM watch_directories WHERE id = " +
                                      std::to_string(directory_id_));
  }

  // Thumbnails are named after the content hash, and the hash is taken from the file as it is now.
  // A test that rewrites a file must therefore ask for the old thumbnail's path before the
  // rewrite; afterwards the same call names the new one.
  fs::path thumb_of(const fs::path& file) {
    return library_->thumbnails_dir() / (compute_file_hash(file).value() + ".webp");
  }

  // Writes, or overwrites, a PNG in media_ that carries one text entry. Changing either the text
  // or the shade changes the bytes and so the hash, which is how tests make "new content" under an
  // old name.
  fs::path png(const std::string& name, const std::string& keyword, const std::string& text,
               int width = 64, int height = 48, double shade = 100) {
    const auto base = media_ / (name + ".base.tmp");
    test::write_solid_image(base.string() + ".png", width, height, {shade, 50, 200});
    // In a tEXt chunk a zero byte parts the keyword from the text, hence the '\0' added as a
    // character between the two strings.
    const auto bytes = test::with_png_chunks(test::read_file(base.string() + ".png"),
                                             {test::png_chunk("tEXt", keyword + '\0' + text)});
    // The plain picture is only a stepping stone; it is removed so that the watched folder holds
    // just the finished file.
    fs::remove(base.string() + ".png");
    const auto file = media_ / name;
    test::write_file(file, bytes);
    return file;
  }

  test::TempDir root_;
  test::TempDir media_dir_;
  // Initialised from media_dir_, so it has to stay declared after it.
  fs::path media_ = media_dir_.path();
  std::shared_ptr<db::Library> library_;
  std::int64_t directory_id_ = 0;
  // 5:00 UTC on 4 March 2025, the moment that created_at is expected to show as
  // 2025-03-04T05:00:00+00:00.
  test::ManualClock clock_{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 5h};
  ImportOptions options_;
  BroadcastChannel channel_;
  // Subscribed while the fixture is built, before any import can send, and declared after channel_
  // because it is made from it.
  Subscription subscription_ = channel_.subscribe();
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The two files differ in text format, in size and in the case of their extension, and each has to
// come out with the same kind of rows, its own thumbnail and a single event.
TEST_F(ImportTest, NewPngsGiveRowsThumbnailsAndOneEventEach) {
  const auto a1111 = png("gen.png", "parameters",
                         "a cat\nNegative prompt: ugly\nSteps: 20, Sampler: Euler a, Seed: 1");
  const auto comfy = png("graph.PNG", "prompt",
                         R"({"3": {"class_type": "KSampler", "inputs": {"seed": 7}}})", 50, 20, 30);
  for (const auto& file : {a1111, comfy}) {
    const auto r = import(file);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, ImportStatus::Imported);
    const std::string hash = compute_file_hash(file).value();
    // The stored name is the hash plus the lower-cased extension, so graph.PNG also ends in
    // ".png"; the name on disk survives in original_filename.
    const std::string filename = hash + ".png";
    EXPECT_EQ(r->filename, filename);
    EXPECT_EQ(r->message, std::nullopt);
    EXPECT_EQ(r->directory_id, directory_id_);

    auto conn = dir_db();
    auto st = *conn->prepare(
        "SELECT filename, original_filename, file_hash, perceptual_hash, width, height, "
        "file_size, duration, import_source, created_at, file_created_at, file_modified_at, "
        "rating FROM images WHERE id = ?1");
    st.bind(1, *r->image_id);
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.get_text(0), filename);
    EXPECT_EQ(st.get_text(1), file.filename().string());
    EXPECT_EQ(st.get_text(2), hash);
    EXPECT_EQ(st.get_opt_text(3), compute_perceptual_hash(file));
    EXPECT_EQ(st.get_int64(6), static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_TRUE(st.is_null(7));
    // The import source is the watched directory's path, not the path of the file.
    EXPECT_EQ(st.get_text(8), media_.string());
    // created_at comes from the injected clock, while the modification time two lines on comes
    // from the file itself.
    EXPECT_EQ(st.get_text(9), "2025-03-04T05:00:00+00:00");
    EXPECT_EQ(st.get_opt_text(11), file_times_rfc3339(*stat_file(file)).modified);
    EXPECT_FALSE(st.is_null(10));
    EXPECT_EQ(st.get_text(12), "pg");

    auto ref = *conn->prepare(
        "SELECT original_path, file_extension, file_exists, file_status FROM image_files "
        "WHERE image_id = ?1");
    ref.bind(1, *r->image_id);
    ASSERT_TRUE(*ref.step());
    EXPECT_EQ(ref.get_text(0), file.string());
    EXPECT_EQ(ref.get_text(1), "png");
    EXPECT_EQ(ref.get_int64(2), 1);
    EXPECT_EQ(ref.get_text(3), "available");
    // No second step: a new picture has exactly one file row.
    EXPECT_FALSE(*ref.step());

    const auto thumb = test::read_image(thumb_of(file));
    // Small pictures are enlarged: 64x48 grows by 6.25 to 400x300, and 50x20 by 8 to 400x160.
    EXPECT_EQ(thumb.width, 400);
  }
  // Sizes of both (the second is 50x20, enlarged to 400x160 in its thumbnail).
  auto conn = dir_db();
  // Packs both sides into one number to check them in one query: 64 * 1000 + 48 = 64048. Ids 1 and
  // 2 follow the import order, as the database starts empty.
  EXPECT_EQ(test::query_int(*conn, "SELECT width * 1000 + height FROM images WHERE id = 1"), 64048);
  EXPECT_EQ(test::query_int(*conn, "SELECT width * 1000 + height FROM images WHERE id = 2"), 50020);
  EXPECT_EQ(test::read_image(thumb_of(comfy)).height, 160);

  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "image_added");
  // Compares the whole JSON object, so a missing, renamed or additional key fails the test too.
  EXPECT_EQ(sent[0].second, (nlohmann::json{{"image_id", 1},
                                            {"directory_id", directory_id_},
                                            {"filename", compute_file_hash(a1111).value() + ".png"},
                                            {"thumbnail", "/api/images/1/thumbnail?directory_id=" +
                                                              std::to_string(directory_id_)}}));
  EXPECT_EQ(image_count(), 2);

  // The generation texts are still in the imported files for the extraction task.
  const auto chunks = metadata::read_png_text_chunks(a1111.string()).value();
  EXPECT_EQ(metadata::parse_a1111_metadata(chunks.at("parameters")).prompt, "a cat");
  EXPECT_TRUE(metadata::has_comfyui_prompt(metadata::read_png_text_chunks(comfy.string()).value()));
}

// A path the directory already knows is a duplicate whether its time stands still or moves, as
// long as the bytes are the same. Neither repeat sends an event or raises the counter.
TEST_F(ImportTest, KnownPathUnchangedOrTouched) {
  const auto file = png("a.png", "k", "v");
  const auto first = import(file);
  ASSERT_TRUE(first);
  const auto again = import(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, ImportStatus::Duplicate);
  EXPECT_EQ(again->message, "Path already imported");
  EXPECT_EQ(again->image_id, first->image_id);
  EXPECT_EQ(again->filename, std::nullopt);

  // A new modification time over the same bytes: still the same image, with the new time.
  fs::last_write_time(file, fs::last_write_time(file) + 90s);
  const auto touched = import(file);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->status, ImportStatus::Duplicate);
  EXPECT_EQ(touched->message, "Path already imported");
  auto conn = dir_db();
  // The stored time has to follow the file even though the outcome is a duplicate.
  const auto stored = conn->query_value<std::string>(
      "SELECT file_modified_at FROM images WHERE id = ?1", *first->image_id);
  EXPECT_EQ(*stored, file_times_rfc3339(*stat_file(file)).modified);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(image_count(), 1);
}

// When a known path holds other bytes and nothing else refers to the old picture, the old row goes
// together with its tags and thumbnail, and the file becomes a new picture with a new id.
TEST_F(ImportTest, ReplacedBytesReplaceTheImage) {
  const auto file = png("a.png", "k", "old", 64, 48, 10);
  const auto old = import(file);
  ASSERT_TRUE(old);
  // Taken now, while the file still has its old bytes; after the rewrite thumb_of would name the
  // new thumbnail.
  const auto old_thumb = thumb_of(file);
  ASSERT_TRUE(fs::exists(old_thumb));
  {
    auto conn = dir_db();
    // Gives the old picture a tag, so that the count of zero further down proves the tag rows went
    // with the picture.
    ASSERT_TRUE(
        conn->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, 5)", *old->image_id));
  }
  png("a.png", "k", "new content", 64, 48, 240);
  // Moves the time well past the recorded one, so the rewrite cannot pass for the unchanged file
  // even when both writes happen within the same clock tick.
  fs::last_write_time(file, fs::last_write_time(file) + 90s);
  const auto fresh = import(file);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, ImportStatus::Imported);
  EXPECT_NE(fresh->image_id, old->image_id);
  auto conn = dir_db();
  EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM image_tags"), 0);
  EXPECT_FALSE(fs::exists(old_thumb));
  EXPECT_TRUE(fs::exists(thumb_of(file)));
  EXPECT_EQ(image_count(), 2);  // never lowered; the scan recounts
}

// Here copy.png still refers to the old picture when a.png is rewritten. The old row and its
// thumbnail must stay for the copy, and only a.png moves to a new row, which leaves two pictures.
TEST_F(ImportTest, ReplacedBytesWithASecondPathMoveOnlyThePath) {
  const auto file = png("a.png", "k", "old", 64, 48, 10);
  const auto copy = media_ / "copy.png";
  fs::copy_file(file, copy);
  const auto old = import(file);
  ASSERT_TRUE(old);
  const auto dup = import(copy);
  ASSERT_TRUE(dup);
  // Both files still have the same bytes here, so this one thumbnail belongs to the two of them.
  const auto old_thumb = thumb_of(file);

  png("a.png", "k", "new", 64, 48, 240);
  fs::last_write_time(file, fs::last_write_time(file) + 90s);
  const auto fresh = import(file);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, ImportStatus::Imported);
  auto conn = dir_db();
  EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(*conn->query_value<std::int64_t>(
                "SELECT image_id FROM image_files WHERE original_path = ?1", copy.string()),
            old->image_id);
  EXPECT_TRUE(fs::exists(old_thumb));
}

// All directories of a library share one thumbnail folder with names made from hashes. Replacing
// the last use in this directory must not delete a thumbnail that another directory's picture
// still needs.
TEST_F(ImportTest, ThumbnailSharedWithAnotherDirectoryIsKept) {
  const auto file = png("a.png", "k", "old", 64, 48, 10);
  ASSERT_TRUE(import(file));
  const auto old_thumb = thumb_of(file);
  // Another directory of the library holds the same content.
  {
    // The neighbour is only a database with one picture row; no watch_directories row is made for
    // it.
    auto other = *(*library_->directory_dbs.create_directory_pool(directory_id_ + 1))->get();
    ASSERT_TRUE(
        other->execute("INSERT INTO images (filename, file_hash, file_size, created_at) VALUES "
                       "('x', ?1, 1, 'now')",
                       compute_file_hash(file).value()));
  }
  png("a.png", "k", "new", 64, 48, 240);
  fs::last_write_time(file, fs::last_write_time(file) + 90s);
  ASSERT_TRUE(import(file));
  EXPECT_TRUE(fs::exists(old_thumb));
}

// Known bytes under a new path add a file row to the existing picture: no event, no higher
// counter, and the thumbnail's unchanged write time shows it was not made again.
TEST_F(ImportTest, CopyUnderANewPathAddsAReference) {
  const auto file = png("a.png", "k", "v");
  const auto first = import(file);
  ASSERT_TRUE(first);
  const auto thumb = thumb_of(file);
  const auto before = fs::last_write_time(thumb);
  const auto copy = media_ / "sub" / "copy.png";
  fs::create_directories(copy.parent_path());
  fs::copy_file(file, copy);
  const auto r = import(copy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, ImportStatus::Duplicate);
  EXPECT_EQ(r->message, "Duplicate file (added new path reference)");
  EXPECT_EQ(r->image_id, first->image_id);
  EXPECT_EQ(r->filename, std::nullopt);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(image_count(), 1);
  EXPECT_EQ(fs::last_write_time(thumb), before);
  auto conn = dir_db();
  EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM image_files"), 2);
}

// Two threads import equal bytes from different paths at once. Whatever the timing, one has to
// create the picture and the other has to end as a duplicate of that same picture, with both paths
// recorded.
TEST_F(ImportTest, TwoThreadsImportingTheSameContent) {
  const auto file = png("a.png", "k", "v");
  for (int round = 0; round < 5; ++round) {
    const auto a = media_ / ("r" + std::to_string(round) + "a.png");
    const auto b = media_ / ("r" + std::to_string(round) + "b.png");
    // One digit after the end of the PNG data gives each round its own hash, so every round starts
    // with content the library has not seen.
    std::string bytes = test::read_file(file) + std::string(1, static_cast<char>('0' + round));
    test::write_file(a, bytes);
    test::write_file(b, bytes);
    // Each thread writes only its own result, and both are read after the joins, so the results
    // need no lock.
    AppResult<ImportOutcome> ra, rb;
    std::thread ta([&] { ra = import(a, true); });
    std::thread tb([&] { rb = import(b, true); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra && rb);
    // Works for wrong results as well: if both threads report Imported, rb becomes the loser and
    // fails the Duplicate check; if neither does, rb becomes the winner and fails the Imported
    // check.
    const auto& winner = ra->status == ImportStatus::Imported ? *ra : *rb;
    const auto& loser = ra->status == ImportStatus::Imported ? *rb : *ra;
    EXPECT_EQ(winner.status, ImportStatus::Imported);
    EXPECT_EQ(loser.status, ImportStatus::Duplicate);
    EXPECT_EQ(loser.image_id, winner.image_id);
    // Either message is right, depending on timing. The two outcomes differ in the filename: the
    // resolved race carries the winner's, while in the copy test above an added path reference
    // carries none.
    if (loser.message == "Duplicate file (race condition resolved)") {
      EXPECT_EQ(loser.filename, winner.filename);
    } else {
      EXPECT_EQ(loser.message, "Duplicate file (added new path reference)");
    }
  }
  auto conn = dir_db();
  // Five rounds with one picture and two paths each; a.png itself is never imported.
  EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM images"), 5);
  EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM image_files"), 10);
  EXPECT_EQ(events().size(), 5u);
}

// A path that cannot be imported is still a successful call: the reason is in the outcome's status
// and message, not in the result's error, and nothing is announced.
TEST_F(ImportTest, PathsThatAreNoFiles) {
  const auto missing = import(media_ / "gone.png");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, ImportStatus::Error);
  EXPECT_EQ(missing->message, "File not found");
  EXPECT_EQ(missing->image_id, std::nullopt);
  // The picture extension does not help: a folder is refused for being a folder.
  fs::create_directories(media_ / "folder.png");
  const auto folder = import(media_ / "folder.png");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, ImportStatus::Error);
  EXPECT_EQ(folder->message, "Not a file");
  EXPECT_TRUE(events().empty());
}

// A file that is no picture is imported all the same, with no size recorded. With an empty
// extension the stored name keeps the dot, giving the hash followed by ".".
TEST_F(ImportTest, FileWithoutExtension) {
  const auto file = media_ / "README";
  test::write_file(file, "plain text");
  const auto r = import(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, ImportStatus::Imported);
  EXPECT_EQ(r->filename, compute_file_hash(file).value() + ".");
  auto conn = dir_db();
  EXPECT_EQ(*conn->query_value<std::string>("SELECT file_extension FROM image_files"), "");
  EXPECT_EQ(test::query_int(*conn, "SELECT width IS NULL FROM images"), 1);
}

// A fast import still records the file, counts it and announces it. A picture even gets its size,
// but a video keeps width, height and duration empty, and neither gets a perceptual hash or a
// thumbnail.
TEST_F(ImportTest, FastImportLeavesOutProbeHashAndThumbnail) {
  const auto video = media_ / "clip.mp4";
  test::write_file(video, "not really a video");
  const auto image = png("b.png", "k", "v", 30, 10);
  for (const auto& file : {video, image}) {
    const auto r = import(file, /*fast=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ImportStatus::Imported);
    EXPECT_FALSE(fs::exists(thumb_of(file)));
  }
  auto conn = dir_db();
  EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM images WHERE perceptual_hash IS NULL"), 2);
  EXPECT_EQ(test::query_int(*conn,
                            "SELECT width IS NULL AND height IS NULL AND duration IS NULL "
                            "FROM images WHERE id = 1"),
            1);
  // 30 * 100 + 10 = 3010, the size of the 30x10 picture, which was imported second.
  EXPECT_EQ(test::query_int(*conn, "SELECT width * 100 + height FROM images WHERE id = 2"), 3010);
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(image_count(), 2);
}

// Needs an ffmpeg program that can be run by name. A video gets size, duration and thumbnail from
// a full import but no perceptual hash.
TEST_F(ImportTest, FullImportOfARealVideo) {
  const auto clip = media_ / "clip.mkv";
  // Two seconds at 10 frames a second, 160x90, with a key frame at least every 5 frames, that is
  // every half second.
  auto made = platform::run_process(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-g",
                 "5", clip.string()});
  ASSERT_TRUE(made && made->succeeded());
  const auto r = import(clip);
  ASSERT_TRUE(r);
  auto conn = dir_db();
  EXPECT_EQ(test::query_int(*conn, "SELECT width * 1000 + height FROM images"), 160090);
  // The bound lies below the nominal 2 seconds, so the container need not report the length
  // exactly.
  EXPECT_EQ(test::query_int(*conn, "SELECT perceptual_hash IS NULL AND duration > 1.5 FROM images"),
            1);
  EXPECT_EQ(test::read_image(thumb_of(clip)).width, 400);
}

TEST_F(ImportTest, PhonePicturesAreRecordedAsTheyAreShown) {
  // Landscape pixels all: upright phone photos (EXIF 6 and 8) and an upright phone video
  // (a display matrix of 90 degrees), beside a landscape photo tagged 1 and one untagged.
  const std::pair<std::string, int> stills[] = {
      {"turned6.jpg", 6}, {"turned8.jpg", 8}, {"flat1.jpg", 1}, {"untagged.jpg", 0}};
  for (const auto& [name, orientation] : stills) {
    // Every still is stored as 600x400, and only the tag differs; 0 stands for no tag at all.
    // Without the turn all four would be listed as landscape.
    test::write_sided_image(media_ / name, 600, 400, orientation);
  }
  fs::copy_file(test::media_clip(test::Clip::H264Portrait), media_ / "phone.mp4");
  for (const auto& name : {"turned6.jpg", "turned8.jpg", "flat1.jpg", "untagged.jpg", "phone.mp4"}) {
    const auto r = import(media_ / name);
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    ASSERT_EQ(r->status, ImportStatus::Imported) << name << ": " << r->message.value_or("");
  }

  // Asks the real image list for one orientation and returns the sizes by file name. A failed
  // query gives an empty map, so the comparison below fails instead of reading a page that is not
  // there.
  const auto listed = [&](const std::string& orientation) {
    db::LibraryRegistry registry(library_);
    listing::ImageListQuery query;
    query.orientation = orientation;
    auto page = listing::run_image_list_query("127.0.0.1", query, registry, false);
    EXPECT_TRUE(page) << page.error().text();
    std::map<std::string, std::pair<int, int>> sizes;
    for (const auto& item : page ? page->items : std::vector<nlohmann::json>{}) {
      sizes[item["original_filename"]] = {item["width"], item["height"]};
    }
    return sizes;
  };
  EXPECT_EQ(listed("portrait"), (std::map<std::string, std::pair<int, int>>{
                                    {"phone.mp4", {180, 320}},
                                    {"turned6.jpg", {400, 600}},
                                    {"turned8.jpg", {400, 600}}}));
  EXPECT_EQ(listed("landscape"), (std::map<std::string, std::pair<int, int>>{
                                     {"flat1.jpg", {600, 400}}, {"untagged.jpg", {600, 400}}}));
  // Thumbnails show the pictures upright: 6 brings the red left edge to the top, 8 the blue
  // right one; the file's own bytes, and so its hash, stay as they were.
  const std::pair<std::string, std::string> sides[] = {
      {"turned6.jpg", "rg"}, {"turned8.jpg", "bg"}, {"flat1.jpg", "gr"}, {"untagged.jpg", "gr"}};
  for (const auto& [name, shown] : sides) {
    EXPECT_EQ(test::shown_sides(thumb_of(media_ / name)), shown) << name;
    // The longer side becomes 400. A first letter 'g' marks the pictures that are not turned:
    // 600x400 shrinks to 400 wide and 400 * 400 / 600, about 267, high. The turned ones are
    // 400x600 and so 400 high.
    EXPECT_EQ(test::read_image(thumb_of(media_ / name)).height, shown[0] == 'g' ? 267 : 400);
  }
  const auto video_thumb = test::read_image(thumb_of(media_ / "phone.mp4"));
  EXPECT_GT(video_thumb.height, video_thumb.width);
}

// The file put in place beforehand is no picture at all, so any attempt to make the thumbnail
// would replace its four letters and show up here.
TEST_F(ImportTest, ExistingThumbnailIsNotRegenerated) {
  const auto file = png("a.png", "k", "v");
  fs::create_directories(library_->thumbnails_dir());
  test::write_file(thumb_of(file), "kept");
  ASSERT_TRUE(import(file));
  EXPECT_EQ(test::read_file(thumb_of(file)), "kept");
}

// A library of two folders, `one` (the fixture's directory) and `two`, each with a picture
// imported before, then kept in the store under test: its own databases, or the main database
// after the real migration.
class ImportInStore : public ImportTest, public ::testing::WithParamInterface<db::FolderStorage> {
 protected:
  // Both pictures are imported while the folders have their own databases, and only then moved to
  // the store under test. The order matters: the move can give pictures other ids, so these are
  // read afterwards.
  void SetUp() override {
    ImportTest::SetUp();
    {
      auto conn = *library_->pool->get();
      ASSERT_TRUE(conn->execute("INSERT INTO watch_directories (path) VALUES (?1)",
                                other_media_.string()));
      two_ = conn->last_insert_rowid();
    }
    ASSERT_TRUE(library_->directory_dbs.create_directory_pool(two_));
    ASSERT_TRUE(import(png("earlier.png", "k", "earlier", 64, 48, 20)));
    const auto shared = other_media_ / "shared.png";
    // png() writes only into media_, so the picture is moved to the other folder before its first
    // import and folder one never records it.
    fs::rename(png("shared.png", "k", "shared", 64, 48, 90), shared);
    // Called directly because import() would file it under folder one.
    ASSERT_TRUE(import_file(channel_, *library_, shared.string(), two_, false, options_));
    test::place_folders(*library_, GetParam());
    // The ids of the store they are kept in now.
    earlier_ = only_picture(directory_id_);
    shared_ = only_picture(two_);
    (void)events();
    // Emptying the list alone would not do: events still waiting in the subscription would turn up
    // in the test's first events() call. They are drained first and then dropped.
    events_.clear();
  }
  // Expects the folder to hold exactly one picture. Otherwise the check fails and 0 or the first
  // id comes back, so the caller can go on without reading an empty list.
  std::int64_t only_picture(std::int64_t directory_id) {
    const auto ids = store(directory_id).image_ids();
    EXPECT_TRUE(ids && ids->size() == 1u);
    return ids && !ids->empty() ? ids->front() : 0;
  }
  // With the pictures in the main database, no import may bring back a database of the folder's
  // own. Tests on this fixture therefore read through store() and not dir_db(), which asks for
  // that database's pool.
  void TearDown() override {
    if (!in_main()) return;
    EXPECT_FALSE(test::has_own_database(*library_, directory_id_));
    EXPECT_FALSE(test::has_own_database(*library_, two_));
  }

  bool in_main() const { return GetParam() == db::FolderStorage::MainDatabase; }
  // Opens whichever store the folder is kept in now, so the tests can use one set of checks for
  // both.
  folder_store::FolderStore store(std::int64_t directory_id) {
    auto opened = folder_store::FolderStore::open(*library_, directory_id);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }
  // The folder's pictures as the image list shows them, by file name.
  std::multiset<std::string> listed(std::int64_t directory_id) {
    db::LibraryRegistry registry(library_);
    listing::ImageListQuery query;
    query.directory_id = directory_id;
    query.library_id = library_->uuid;
    auto page = listing::run_image_list_query("127.0.0.1", query, registry, false);
    EXPECT_TRUE(page) << page.error().text();
    // A multiset, so that a picture listed twice by mistake is seen as two names.
    std::multiset<std::string> names;
    if (page) {
      for (const auto& item : page->items) names.insert(item.value("original_filename", ""));
    }
    return names;
  }
  std::int64_t image_count_of(std::int64_t directory_id) {
    auto conn = *library_->pool->get();
    return test::query_int(*conn, "SELECT image_count FROM watch_directories WHERE id = " +
                                      std::to_string(directory_id));
  }
  // Counts the rows of the whole database behind the folder's store, with no folder filter. In the
  // main database that includes the other folder's pictures.
  std::int64_t picture_rows(std::int64_t directory_id) {
    auto s = store(directory_id);
    return test::query_int(s.conn(), "SELECT COUNT(*) FROM images");
  }

  test::TempDir other_dir_;
  fs::path other_media_ = other_dir_.path();
  std::int64_t two_ = 0;
  // The ids as they are after the move, so they are valid in the store under test.
  std::int64_t earlier_ = 0;
  std::int64_t shared_ = 0;
};

// Runs every test of the fixture once per storage kind, with the kind's name as the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(BothStores, ImportInStore, ::testing::ValuesIn(test::kBothStorages),
                         [](const auto& info) {
                           return std::string(test::storage_name(info.param));
                         });

TEST_P(ImportInStore, ANewFileJoinsTheFoldersEarlierPictures) {
  // Later checks compare with this value, so they do not depend on what the set-up and the move
  // left in the counter.
  const std::int64_t count_before = image_count_of(directory_id_);
  const auto file = png("new.png", "k", "new", 30, 20, 200);
  const auto r = import(file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ImportStatus::Imported);
  EXPECT_NE(r->image_id, earlier_);
  EXPECT_EQ(listed(directory_id_), (std::multiset<std::string>{"earlier.png", "new.png"}));
  auto s = store(directory_id_);
  EXPECT_EQ(*s.file_paths(*r->image_id, folder_store::FilePaths::All),
            std::vector<std::string>{file.string()});
  // Only the main database keeps several folders' file rows together, so only there must the row
  // say which folder it belongs to.
  if (in_main()) {
    EXPECT_EQ(*s.conn().query_value<std::int64_t>(
                  "SELECT watch_directory_id FROM image_files WHERE original_path = ?1",
                  file.string()),
              directory_id_);
  }
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "image_added");
  EXPECT_EQ(sent[0].second["image_id"], *r->image_id);
  EXPECT_EQ(sent[0].second["directory_id"], directory_id_);
  EXPECT_EQ(image_count_of(directory_id_), count_before + 1);
  EXPECT_TRUE(fs::exists(thumb_of(file)));

  const auto again = import(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "Path already imported");
  EXPECT_EQ(again->image_id, r->image_id);
}

// Content another folder holds is a picture new to this folder: in the main database it is the
// shared picture row with a file row of this folder, in the folder's own a row of its own.
TEST_P(ImportInStore, ContentOfAnotherFolderIsAPictureNewToThisOne) {
  const std::int64_t count_before = image_count_of(directory_id_);
  const auto copy = media_ / "copy.png";
  fs::copy_file(other_media_ / "shared.png", copy);
  const auto r = import(copy);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, ImportStatus::Imported);
  // Reading the events twice is fine, as events() keeps those it has already received.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "image_added");
  EXPECT_EQ(image_count_of(directory_id_), count_before + 1);
  EXPECT_EQ(listed(directory_id_).size(), 2u);
  EXPECT_EQ(listed(two_), std::multiset<std::string>{"shared.png"});
  // Main: still the library's two picture rows, the copy on the second one. Own: folder one's
  // database holds its earlier picture and the copy's, folder two's its one.
  EXPECT_EQ(picture_rows(directory_id_), 2);
  EXPECT_EQ(picture_rows(two_), in_main() ? 2 : 1);
  if (in_main()) {
    EXPECT_EQ(r->image_id, shared_);
    // One picture row now has two file rows, but each folder's store must name only its own path,
    // here for folder two and below for folder one.
    EXPECT_EQ(*store(two_).file_paths(shared_, folder_store::FilePaths::All),
              std::vector<std::string>{(other_media_ / "shared.png").string()});
  }
  EXPECT_EQ(*store(directory_id_).file_paths(*r->image_id, folder_store::FilePaths::All),
            std::vector<std::string>{copy.string()});

  // A second copy in the folder is one more path of the picture the folder holds now.
  const auto second = media_ / "second.png";
  fs::copy_file(copy, second);
  const auto dup = import(second);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, ImportStatus::Duplicate);
  EXPECT_EQ(dup->message, "Duplicate file (added new path reference)");
  EXPECT_EQ(dup->image_id, r->image_id);
  EXPECT_EQ(events().size(), 1u);
}

// New bytes under a known path replace only this folder's file row: the other folder keeps
// its picture with its tag and thumbnail.
TEST_P(ImportInStore, AModifiedFileReplacesOnlyThisFoldersRow) {
  const auto copy = media_ / "copy.png";
  fs::copy_file(other_media_ / "shared.png", copy);
  ASSERT_TRUE(import(copy));
  {
    auto main = *library_->pool->get();
    // The tag itself goes into the library's main database, while its link to the picture goes
    // into the store folder two is kept in, which may be another database.
    ASSERT_TRUE(main->execute("INSERT INTO tags (id, name) VALUES (5, 'cat')"));
    auto two = store(two_);
    ASSERT_TRUE(two.conn().execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, 5)",
                                   shared_));
  }
  // Named after the bytes both folders hold at this point, so it is folder two's thumbnail as well
  // and has to outlive the rewrite of copy.png.
  const auto shared_thumb = thumb_of(copy);
  png("copy.png", "k", "rewritten", 64, 48, 250);
  fs::last_write_time(copy, fs::last_write_time(copy) + 90s);
  const auto fresh = import(copy);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->status, ImportStatus::Imported);
  EXPECT_NE(fresh->image_id, shared_);

  EXPECT_EQ(listed(directory_id_), (std::multiset<std::string>{"earlier.png", "copy.png"}));
  EXPECT_EQ(listed(two_), std::multiset<std::string>{"shared.png"});
  auto two = store(two_);
  EXPECT_TRUE(*two.holds_image(shared_));
  EXPECT_EQ(test::query_int(two.conn(), "SELECT COUNT(*) FROM image_tags WHERE image_id = " +
                                            std::to_string(shared_)),
            1);
  EXPECT_TRUE(fs::exists(shared_thumb));
}

// A thumbnail that cannot be made is remembered in the store of the folder's pictures.
TEST_P(ImportInStore, AFailedThumbnailIsRememberedInTheFoldersStore) {
  const auto broken = media_ / "broken.png";
  test::write_file(broken, "not a picture");
  // The import itself succeeds; the broken picture only leaves a row among the failures.
  ASSERT_TRUE(import(broken));
  auto s = store(directory_id_);
  EXPECT_EQ(test::query_int(s.conn(), "SELECT COUNT(*) FROM thumbnail_failures"), 1);
}

// Two connections to one file: locker takes the exclusive lock that makes writer's insert fail as
// busy, so the test decides exactly when the insert can succeed.
TEST(RetryOnBusy, RetriesWhileAnotherConnectionHoldsTheLock) {
  test::TempDir dir;
  auto writer = test::make_database(dir / "x.db", "CREATE TABLE t (v INTEGER)");
  auto locker = test::open_database(dir / "x.db");
  ASSERT_TRUE(locker.exec("BEGIN EXCLUSIVE"));
  test::LogCapture log;

  int attempts = 0;
  // Attempt 1 meets the lock and is logged as 1/3; attempt 2 first commits the locker's
  // transaction and then inserts, so two calls are enough.
  auto insert = [&]() -> Result<int> {
    // The lock goes away before the second attempt.
    if (++attempts == 2) (void)locker.exec("COMMIT");
    return writer.execute("INSERT INTO t (v) VALUES (1)");
  };
  auto r = retry_on_busy("insert image record", insert, 1ms);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(
      log.contains("Database busy during insert image record, retrying in 1ms (attempt 1/3)"));

  // Held for good: three attempts, the third failure comes back as it is.
  ASSERT_TRUE(locker.exec("BEGIN EXCLUSIVE"));
  attempts = 0;
  // The wait doubles from 1 ms to 2 ms. After the third failure there is nothing left to wait for,
  // so no "attempt 3/3" line is logged and the caller gets an error that db::is_busy still
  // recognises.
  auto stuck = retry_on_busy(
      "insert file reference",
      [&]() -> Result<int> {
        ++attempts;
        return writer.execute("INSERT INTO t (v) VALUES (2)");
      },
      1ms);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(db::is_busy(stuck.error()));
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(log.contains("retrying in 2ms (attempt 2/3)"));
  EXPECT_FALSE(log.contains("attempt 3/3"));

  // Other errors are not retried.
  attempts = 0;
  auto wrong = retry_on_busy("x", [&]() -> Result<int> {
    ++attempts;
    return writer.execute("INSERT INTO missing_table VALUES (1)");
  });
  EXPECT_FALSE(wrong);
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace varnica::services::importer
