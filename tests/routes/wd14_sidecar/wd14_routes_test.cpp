// The tag-file routes through the real server over real files in a temporary folder and a
// library of three directory databases: import, absorb and export with their counters and
// order, what a refused or unreadable sidecar leaves (nothing), a directory database locked
// by another writer, and a second run waiting for the first.
#include "db/directory_db.hpp"
#include "db/sqlite.hpp"
#include "routes/library_server_fixture.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace varnica::routes::wd14_sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class Wd14Routes : public test::LibraryServerTest {
 protected:
  // Every test starts with directories 1 to 3, each with a real folder and a row in the main
  // database, but without the add-on installed.
  void SetUp() override {
    for (int d = 1; d <= 3; ++d) {
      fs::create_directories(folder(d));
      main_sql("INSERT INTO watch_directories (id, path) VALUES (" + std::to_string(d) + ", '" +
               folder(d).string() + "')");
      // The statement has no effect of its own; it is run so that the directory's database gets
      // opened.
      dir_sql(d, "SELECT 1");
    }
  }
  // Not part of SetUp, because the first test checks the refusal before installation. The other
  // tests must call it first, or every operation answers 503.
  void install() {
    call("POST", "/api/addons/wd14-sidecar/install", 200, R"({"accepted_license": false})");
  }

  fs::path folder(int d) const { return media_.path() / ("d" + std::to_string(d)); }
  // A media file of directory `d` with its image and file rows; gives its image id.
  std::int64_t media(int d, const std::string& name) {
    // The name may contain a subfolder, which has to exist already. The content is not a real
    // image; the tests need only a regular file with its rows.
    const fs::path file = folder(d) / name;
    std::ofstream(file) << "pixels";
    // Ids run on across all three directories, so an id names one image in the whole test.
    const std::int64_t id = ++next_image_;
    add_image(d, id, "pg", file.string());
    return id;
  }
  // The tag's name lives in the main database and its link to the image in the directory's, joined
  // by the tag id. An existing name is reused. Names are pasted into the SQL, so they must not
  // contain a single quote, and post_count is not updated here.
  void tag(int d, std::int64_t image, const std::string& name) {
    main_sql("INSERT OR IGNORE INTO tags (name) VALUES ('" + name + "')");
    const std::int64_t tag_id = main_int("SELECT id FROM tags WHERE name = '" + name + "'");
    dir_sql(d, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(image) + ", " +
                   std::to_string(tag_id) + ")");
  }
  // Binary mode keeps the bytes as given, which the cases with a byte order mark or invalid UTF-8
  // rely on.
  static void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // A file that does not exist also reads as an empty string, so whether it exists takes a check
  // of its own.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // overwrite is written only when true, because import and absorb refuse a body that sets it.
  static std::string body(const std::vector<int>& dirs, bool overwrite = false) {
    json list = json::array();
    for (int d : dirs) list.push_back({{"library_id", "primary"}, {"directory_id", d}});
    json b = {{"directories", list}};
    if (overwrite) b["overwrite"] = true;
    return b.dump();
  }
  // Expects 200 even where sidecars fail: a run that starts reports its failures per file in
  // results, not through the status.
  json run(const std::string& op, const std::vector<int>& dirs, bool overwrite = false) {
    return call("POST", "/api/settings/wd14-sidecar/" + op, 200, body(dirs, overwrite));
  }
  // Goes through the library's own pool for the directory, as the tests do when they change its
  // connection settings.
  std::int64_t dir_int(int d, const std::string& sql) {
    auto pool = library().directory_dbs.create_directory_pool(d);
    auto conn = (*pool)->get();
    return test::query_int(conn->get(), sql);
  }
  std::int64_t post_count(const std::string& name) {
    return main_int("SELECT post_count FROM tags WHERE name = '" + name + "'");
  }
  // (status, sidecar file name, error) of every result, in answer order.
  static std::vector<std::tuple<std::string, std::string, json>> outline(const json& answer) {
    // Only the file name of the path is kept, since the temporary folder differs from run to run.
    // The error stays JSON, so that a null can be compared with nullptr.
    std::vector<std::tuple<std::string, std::string, json>> out;
    for (const auto& r : answer.at("results")) {
      out.emplace_back(r.at("status"),
                       fs::path(r.at("sidecar_path").get<std::string>()).filename().string(),
                       r.at("error"));
    }
    return out;
  }

  test::TempDir media_;
  std::int64_t next_image_ = 0;
};

TEST_F(Wd14Routes, RefusalsBeforeAnythingRuns) {
  auto client = server_.client();
  // The body is valid, so only the missing installation can cause the refusal.
  auto answer = client.post("/api/settings/wd14-sidecar/import", body({1}));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json(),
            json({{"detail", "Install WD14 Text Sidecars before running sidecar operations"}}));
  install();

  // One more than allowed, all naming directory 1. The limit counts entries before duplicates are
  // merged, which is why 101 fail here while 100 of one directory pass at the end.
  std::vector<int> many(101, 1);
  // Operation, body, expected status and expected detail. These bodies have the right shape but
  // ask for something that is not allowed or does not exist.
  const std::vector<std::tuple<std::string, std::string, int, std::string>> refused = {
      {"import", body({}), 400, "Select at least one registered directory"},
      {"export", body(many), 400, "At most 100 directories may be processed at once"},
      {"import", body({1}, true), 400, "overwrite is only valid for export"},
      {"absorb", body({1}, true), 400, "overwrite is only valid for export"},
      {"import", R"({"directories":[{"library_id":"nope","directory_id":1}]})", 404,
       "Library 'nope' not found or not mounted"},
      {"import", body({9}), 404, "Registered directory not found for primary:9"},
  };
  for (const auto& [op, b, status, detail] : refused) {
    answer = client.post("/api/settings/wd14-sidecar/" + op, b);
    EXPECT_EQ(answer.status, status) << b;
    EXPECT_EQ(answer.json(), json({{"detail", detail}})) << b;
  }
  for (const char* b : {R"({"directories":[{"directory_id":1}]})", R"({"directories":{}})",
                        R"({"directories":[1]})", R"({"directories":[],"overwrite":"yes"})"}) {
    // Wrong shapes get 422 instead of 400. The last body also has an empty selection, but its
    // wrongly typed overwrite is reported first.
    EXPECT_EQ(client.post("/api/settings/wd14-sidecar/import", b).status, 422) << b;
  }

  // 100 selections of one directory are one; nothing indexed answers an empty run.
  // The answer keeps its declared key order.
  answer = client.post("/api/settings/wd14-sidecar/export", body(std::vector<int>(100, 2)));
  EXPECT_EQ(answer.status, 200);
  // Compared as text, because comparing parsed JSON would not notice a changed key order.
  EXPECT_EQ(
      answer.body,
      R"({"operation":"export","summary":{"directories":1,"media_candidates":0,"sidecars_found":0,)"
      R"("sidecars_succeeded":0,"sidecars_skipped":0,"sidecars_failed":0,"tags_parsed":0,"tags_added":0,)"
      R"("sidecars_written":0,"sidecars_removed":0},"results":[]})");
}

TEST_F(Wd14Routes, ImportCountsOrdersAndAddsNothingTheSecondTime) {
  install();
  // The png is indexed before the jpg and has the lower id, so the path order checked below cannot
  // be mistaken for id order.
  const std::int64_t png = media(1, "photo.png");
  const std::int64_t jpg = media(1, "photo.jpg");
  // Gives two tags, blue_hair and smile: blanks and the final newline are trimmed, letters
  // lowered, and empty entries dropped.
  write(folder(1) / "photo.txt", " Blue_Hair , smile,,\n");
  media(1, "solo.png");
  // A name that is not UTF-8 is found by its bytes and answered with U+FFFD.
  media(2, "caf\xE9.png");
  // The leading three bytes are a UTF-8 byte order mark. It must not become part of the tag, or
  // smile would be counted as two different tags below.
  write(folder(2) / "caf\xE9.txt", "\xEF\xBB\xBFsmile");
  media(3, "bad.png");
  // This newline is inside a tag, not at its edge, so trimming does not remove it and the whole
  // file is refused, including the harmless c.
  write(folder(3) / "bad.txt", "a\nb, c");

  const json first = run("import", {1, 2, 3});
  using Row = std::tuple<std::string, std::string, json>;
  // Results are grouped by outcome, not by directory: the failure from directory 3 comes first,
  // then the missing sidecar, then the imports.
  EXPECT_EQ(outline(first),
            (std::vector<Row>{{"failed_read", "bad.txt", "Tags may not contain control characters"},
                              {"skipped_missing", "solo.txt", nullptr},
                              {"imported", "photo.txt", nullptr},
                              {"imported", "caf\xEF\xBF\xBD.txt", nullptr}}));
  // Five media but three sidecar files, as the two photos share one and solo has none. Parsed tags
  // count per file, 2 + 1 = 3; added tags count per image, 2 x 2 + 1 = 5.
  EXPECT_EQ(
      first.at("summary"),
      json::parse(
          R"({"directories":3,"media_candidates":5,"sidecars_found":3,"sidecars_succeeded":2,)"
          R"("sidecars_skipped":1,"sidecars_failed":1,"tags_parsed":3,"tags_added":5,)"
          R"("sidecars_written":0,"sidecars_removed":0})"));
  const json& shared = first.at("results").at(2);
  ASSERT_EQ(shared.at("targets").size(), 2u);  // photo.png and photo.jpg share one sidecar
  EXPECT_EQ(shared.at("targets").at(0).at("image_id"), jpg);  // the candidates' path order
  EXPECT_EQ(shared.at("targets").at(1).at("image_id"), png);
  EXPECT_EQ(shared.at("targets").at(1).dump(),
            json({{"library_id", "primary"},
                  {"directory_id", 1},
                  {"image_id", png},
                  {"media_path", (folder(1) / "photo.png").string()}})
                .dump());
  EXPECT_EQ(shared.at("tags_parsed"), 2);
  EXPECT_EQ(shared.at("tags_added"), 4);

  EXPECT_EQ(post_count("blue_hair"), 2);
  // Both photos and the image in directory 2.
  EXPECT_EQ(post_count("smile"), 3);
  // tagged_count counts images and not links: directory 1 has four links but two tagged images.
  EXPECT_EQ(main_int("SELECT tagged_count FROM watch_directories WHERE id = 1"), 2);
  EXPECT_EQ(main_int("SELECT tagged_count FROM watch_directories WHERE id = 2"), 1);
  EXPECT_EQ(main_int("SELECT tagged_count FROM watch_directories WHERE id = 3"), 0);
  // Imported tags are stored as manual ones without a confidence value.
  EXPECT_EQ(
      dir_int(1, "SELECT COUNT(*) FROM image_tags WHERE is_manual = 1 AND confidence IS NULL"), 4);
  EXPECT_TRUE(fs::exists(folder(1) / "photo.txt"));  // import leaves the file

  // The files are parsed again, but every link exists already. Nothing is added, and the counters
  // must not grow a second time.
  const json second = run("import", {1, 2, 3});
  EXPECT_EQ(second.at("summary").at("tags_parsed"), 3);
  EXPECT_EQ(second.at("summary").at("tags_added"), 0);
  EXPECT_EQ(post_count("smile"), 3);
  EXPECT_EQ(main_int("SELECT tagged_count FROM watch_directories WHERE id = 1"), 2);
}

TEST_F(Wd14Routes, UnreadableSidecarsFailTheirReadAndChangeNothing) {
  install();
  media(1, "fifo.png");
  // Opening a pipe for reading normally blocks until a writer appears, and there is none here. A
  // server that did not refuse it could hang the test.
  ASSERT_EQ(::mkfifo((folder(1) / "fifo.txt").c_str(), 0644), 0);
  media(1, "folder.png");
  fs::create_directory(folder(1) / "folder.txt");
  media(1, "link.png");
  // The link's target is a readable file with a valid tag, so the refusal can only be due to the
  // link.
  write(folder(1) / "target", "tag");
  fs::create_symlink(folder(1) / "target", folder(1) / "link.txt");
  media(1, "latin1.png");
  // In UTF-8 the byte 0xE9 starts a longer sequence; at the end of the file its continuation bytes
  // are missing.
  write(folder(1) / "latin1.txt", "caf\xE9");
  media(1, "big.png");
  // 1048576 is 1024 x 1024; this file is one byte over the limit, and limit.txt below is exactly
  // on it.
  write(folder(1) / "big.txt", std::string(1048577, 'a'));
  media(1, "limit.png");
  write(folder(1) / "limit.txt", std::string(1048576, 'b'));

  using Row = std::tuple<std::string, std::string, json>;
  // All have the same status, so they appear in the order of their file names.
  const std::vector<Row> expected = {
      {"failed_read", "big.txt", "Sidecar exceeds the 1048576-byte limit"},
      {"failed_read", "fifo.txt", "Sidecar must be a regular non-symlink file"},
      {"failed_read", "folder.txt", "Sidecar must be a regular non-symlink file"},
      {"failed_read", "latin1.txt", "Sidecar is not valid UTF-8"},
      {"failed_read", "limit.txt", "Tag exceeds the 1024-byte limit"},  // read whole, then parsed
      {"failed_read", "link.txt", "Could not open sidecar safely: sidecar is a symlink"},
  };
  // Absorb runs on the files import has already refused, so equal answers also show that the first
  // run changed nothing.
  for (const char* op : {"import", "absorb"}) {
    const json answer = run(op, {1});
    EXPECT_EQ(outline(answer), expected) << op;
    EXPECT_EQ(answer.at("summary").at("sidecars_failed"), 6) << op;
  }
  EXPECT_EQ(dir_int(1, "SELECT COUNT(*) FROM image_tags"), 0);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags"), 0);
  // Checked after the absorb run, which removes files only once they are imported. symlink_status
  // looks at the entry itself without following links.
  EXPECT_EQ(fs::symlink_status(folder(1) / "fifo.txt").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_directory(folder(1) / "folder.txt"));
  EXPECT_TRUE(fs::is_symlink(folder(1) / "link.txt"));
  EXPECT_EQ(read(folder(1) / "target"), "tag");
  EXPECT_EQ(read(folder(1) / "latin1.txt"), "caf\xE9");
  EXPECT_EQ(fs::file_size(folder(1) / "big.txt"), 1048577u);
}

TEST_F(Wd14Routes, AbsorbRemovesOnlyAnImportedFile) {
  install();
  media(1, "a.png");
  write(folder(1) / "a.txt", "x, y");
  // Absorb does what import does and then removes the file, so both the stored tags and the
  // missing file are checked.
  const json answer = run("absorb", {1});
  using Row = std::tuple<std::string, std::string, json>;
  EXPECT_EQ(outline(answer), (std::vector<Row>{{"absorbed", "a.txt", nullptr}}));
  EXPECT_EQ(answer.at("summary").at("sidecars_removed"), 1);
  EXPECT_FALSE(fs::exists(folder(1) / "a.txt"));
  EXPECT_EQ(post_count("x"), 1);
  // Goes through the whole folder, since looking only for a.txt would miss a file left under
  // another name.
  for (const auto& entry : fs::directory_iterator(folder(1))) {
    EXPECT_EQ(entry.path().filename(), "a.png");  // no claim name left behind
  }
}

TEST_F(Wd14Routes, ExportWritesTagTextsAndRefusesWhatItCannotWriteSafely) {
  install();
  const std::int64_t tagged = media(1, "e1.png");
  // The tags are added as b, Zebra, a, so that the export's own order can be told from the order
  // of insertion.
  tag(1, tagged, "b");
  tag(1, tagged, "Zebra");
  tag(1, tagged, "a");
  // No tags at all: it still gets a sidecar, an empty one.
  media(1, "e2.png");
  media(1, "e3.png");
  write(folder(1) / "e3.txt", "old");
  // m.png and m.jpg would both write m.txt. Their tag sets differ, so neither may win and nothing
  // is written.
  const std::int64_t m1 = media(1, "m.png");
  const std::int64_t m2 = media(1, "m.jpg");
  tag(1, m1, "a");
  tag(1, m2, "b");
  const std::int64_t comma = media(2, "c.png");
  // The comma separates tags in the file, so this one tag would be read back as two.
  tag(2, comma, "x, y");
  // A folder swapped for a link to the outside: the media behind it are outside too.
  test::TempDir outside;
  fs::create_directory(folder(3) / "sub");
  media(3, "sub/s.png");
  // The order matters: the image is indexed while sub is a real folder. Then the folder moves out
  // and a link takes its place, so the stored path stays the same but leads outside.
  fs::rename(folder(3) / "sub", outside.path() / "sub");
  fs::create_directory_symlink(outside.path() / "sub", folder(3) / "sub");

  const json answer = run("export", {1, 2, 3});
  using Row = std::tuple<std::string, std::string, json>;
  // next_image_ is the id of s.png only because that was the last image created; another media()
  // call before this line would break the message.
  const std::string escape = "Media target primary:3:" + std::to_string(next_image_) +
                             " failed validation: Media path escapes the registered directory";
  EXPECT_EQ(outline(answer),
            (std::vector<Row>{{"conflicting_media_stem", "m.txt",
                               "Media sharing this sidecar stem have different tag sets"},
                              {"failed_validation", "c.txt",
                               "Tag cannot be represented in WD14 text format: \"x, y\""},
                              {"failed_validation", "s.txt", escape},
                              {"skipped_exists", "e3.txt", nullptr},
                              {"exported", "e1.txt", nullptr},
                              {"exported", "e2.txt", nullptr}}));
  // Seven media: e1 to e3, two named m, c and s. Only e3.txt was there beforehand and is skipped,
  // e1 and e2 are written, and the m pair counts as one failed sidecar beside c and s.
  EXPECT_EQ(
      answer.at("summary"),
      json::parse(
          R"({"directories":3,"media_candidates":7,"sidecars_found":1,"sidecars_succeeded":2,)"
          R"("sidecars_skipped":1,"sidecars_failed":3,"tags_parsed":4,"tags_added":0,)"
          R"("sidecars_written":2,"sidecars_removed":0})"));
  // Byte order puts the upper-case Z before a and b. Tags are joined with a comma and a blank, and
  // one newline ends the line.
  EXPECT_EQ(read(folder(1) / "e1.txt"), "Zebra, a, b\n");
  EXPECT_EQ(read(folder(1) / "e2.txt"), "");
  EXPECT_EQ(read(folder(1) / "e3.txt"), "old");
  EXPECT_FALSE(fs::exists(folder(1) / "m.txt"));
  EXPECT_FALSE(fs::exists(folder(2) / "c.txt"));
  // Nothing may be written through the linked folder either.
  EXPECT_FALSE(fs::exists(outside.path() / "sub" / "s.txt"));
  for (const auto& entry : fs::directory_iterator(folder(1))) {
    // rfind with position 0 matches only at the start, so this rejects names beginning with .tmp,
    // such as a temporary file left behind.
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
  }

  // With overwrite the existing file is replaced; a link as the sidecar never is.
  fs::create_symlink(folder(1) / "e1.txt", folder(1) / "e2.txt.link");
  // The first run's e2.txt makes way for a link to e1.txt under the same name.
  fs::remove(folder(1) / "e2.txt");
  fs::rename(folder(1) / "e2.txt.link", folder(1) / "e2.txt");
  const json again = run("export", {1}, true);
  // e3 has no tags, so overwriting replaces "old" with an empty file.
  EXPECT_EQ(read(folder(1) / "e3.txt"), "");
  EXPECT_TRUE(fs::is_symlink(folder(1) / "e2.txt"));
  // Had the export followed the link, e2's empty tag list would have ended up in this file.
  EXPECT_EQ(read(folder(1) / "e1.txt"), "Zebra, a, b\n");
  // Looked up by file name, because the m.txt conflict fails again in this run. It stays false if
  // e2.txt is not in the results at all.
  bool refused_link = false;
  for (const auto& r : again.at("results")) {
    if (fs::path(r.at("sidecar_path").get<std::string>()).filename() == "e2.txt") {
      refused_link = r.at("status") == "failed_validation" &&
                     r.at("error") == "Sidecar must be a regular non-symlink file";
    }
  }
  EXPECT_TRUE(refused_link) << again.dump();
}

// Another writer holds directory 3's database while directory 1's sidecar is absorbed: the
// recount waits for it. A short wait ends as "failed_database" with the links committed and
// the file kept; a longer one lets the file change meanwhile (it is then restored, not
// removed) and holds a second run until the first is done.
TEST_F(Wd14Routes, ALockedDirectoryDatabaseKeepsTheFileAndHoldsTheNextRun) {
  install();
  media(1, "a.png");
  write(folder(1) / "a.txt", "held");
  media(2, "b.png");
  write(folder(2) / "b.txt", "other");
  auto holder =
      db::Connection::open(db::directory_db_path(library().directory_dbs.directories_dir(), 3));
  ASSERT_TRUE(holder);
  // Takes the write lock at once, without needing an actual change; other writers to this database
  // now wait.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  // The run's connection to directory 3 is this one, given back to its pool.
  const auto set_busy_timeout = [&](int ms) {
    auto pool = library().directory_dbs.create_directory_pool(3);
    auto conn = (*pool)->get();
    ASSERT_TRUE((*conn)->exec("PRAGMA busy_timeout = " + std::to_string(ms)));
  };
  // Short, so that the first run gives up its wait soon.
  set_busy_timeout(100);

  const json failed = run("absorb", {1});
  // Stops the test here if the result is missing, as the next line reads the first entry.
  ASSERT_EQ(failed.at("results").size(), 1u);
  const json& r = failed.at("results").at(0);
  EXPECT_EQ(r.at("status"), "failed_database");
  EXPECT_EQ(r.at("error").get<std::string>().rfind("Internal error: Database error: ", 0), 0u)
      << r.at("error");
  // Counted although the result is a failure, because directory 1's link was stored before the
  // recount ran into the lock.
  EXPECT_EQ(r.at("tags_added"), 1);
  EXPECT_EQ(dir_int(1, "SELECT COUNT(*) FROM image_tags"), 1);
  EXPECT_EQ(read(folder(1) / "a.txt"), "held");
  // Clears the link of the failed run. The loop below waits for a link to appear and would
  // otherwise end before the next run had done anything.
  dir_sql(1, "DELETE FROM image_tags");

  // Far longer than the test should need, so the wait ends with the rollback below and not with
  // another timeout.
  set_busy_timeout(60000);
  // Runs on its own thread, since the request does not return while directory 3 is locked.
  auto first = std::async(std::launch::async, [&] {
    return server_.client().post("/api/settings/wd14-sidecar/absorb", body({1}));
  });
  while (dir_int(1, "SELECT COUNT(*) FROM image_tags") == 0) std::this_thread::sleep_for(5ms);
  // The link is stored by now, so the old text has been read and the run is waiting in its
  // recount. This puts the change between import and removal.
  write(folder(1) / "a.txt", "rewritten, meanwhile");
  auto second = std::async(std::launch::async, [&] {
    return server_.client().post("/api/settings/wd14-sidecar/import", body({2}));
  });
  // Asks only whether the second run is finished at this moment, without waiting for it. It
  // selects directory 2 alone, so it is the first run that holds it up.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  // Must come before first.get(), which would otherwise block until the 60-second timeout ran out.
  ASSERT_TRUE(holder->exec("ROLLBACK"));

  const auto first_answer = first.get();
  ASSERT_EQ(first_answer.status, 200) << first_answer.body;
  const json kept = first_answer.json().at("results").at(0);
  // The tags from the old text stay imported, but the file now says something else, and removing
  // it would lose the new text.
  EXPECT_EQ(kept.at("status"), "imported_not_removed");
  EXPECT_EQ(kept.at("error"), "Sidecar changed after it was imported");
  EXPECT_EQ(read(folder(1) / "a.txt"), "rewritten, meanwhile");
  const auto second_answer = second.get();
  ASSERT_EQ(second_answer.status, 200) << second_answer.body;
  // The second run was only delayed: once the first is done it imports b.txt as usual.
  EXPECT_EQ(second_answer.json().at("results").at(0).at("status"), "imported");
}

}  // namespace
}  // namespace varnica::routes::wd14_sidecar
