// The storage migration through the real program: three scanned directories are moved into
// the main database and their own databases deleted; every picture stays listed with what a
// user did to it after the copy, also once the program has been restarted, and also when the
// directories hold the same pictures.
#include "support/program_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MigrationRestart : public ::testing::Test, protected test::ProgramSession {
 protected:
  std::int64_t listed(const std::string& filter = "") {
    return get("/api/images?per_page=100" + filter).value("total", std::int64_t{-1});
  }

  // Three directories of two pictures each; `shared` gives every directory the same two.
  std::vector<std::int64_t> add_directories(bool shared) {
    json specs = json::array();
    std::vector<fs::path> folders;
    for (int d = 0; d < 3; ++d) {
      folders.push_back(media.path() / ("dir" + std::to_string(d)));
      fs::create_directories(folders.back());
      for (int k = 0; k < 2; ++k) {
        specs.push_back({{"path", (folders.back() / ("p" + std::to_string(k) + ".png")).string()},
                         {"shade", shared ? k * 40 : d * 80 + k * 40}});
      }
    }
    test::write_plain_pngs(specs, media.path());
    std::vector<std::int64_t> ids;
    for (const fs::path& folder : folders) {
      const json added = post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}});
      ids.push_back(added.value("id", std::int64_t{0}));
    }
    return ids;
  }

  // Directory `id`'s picture "p0.png" as listed.
  json first_picture(std::int64_t id) {
    for (const json& item : get("/api/images?per_page=100&directory_id=" + std::to_string(id))
                                .value("images", json::array())) {
      if (item.value("original_filename", "") == "p0.png") return item;
    }
    return json();
  }
  void toggle_favourite(std::int64_t id) {
    const json item = first_picture(id);
    post("/api/images/" + std::to_string(item.value("id", std::int64_t{0})) +
             "/favorite?library_id=primary&directory_id=" + std::to_string(id),
         json::object());
  }
  // Whether each directory lists its "p0.png" as a favourite.
  std::vector<bool> favourites(const std::vector<std::int64_t>& ids) {
    std::vector<bool> out;
    for (std::int64_t id : ids) out.push_back(first_picture(id).value("is_favorite", false));
    return out;
  }

  // Each directory lists its two pictures and the whole list holds `total`.
  void expect_listed(const std::vector<std::int64_t>& ids, std::int64_t total,
                     const std::string& when) {
    for (std::int64_t id : ids) {
      EXPECT_EQ(listed("&directory_id=" + std::to_string(id)), 2) << when << ", directory " << id;
    }
    EXPECT_EQ(listed(), total) << when;
  }

  test::TempDir media;
};

TEST_F(MigrationRestart, EveryPictureStaysListedAfterDeleteSourceAndRestart) {
  struct Case {
    bool shared;
    std::int64_t total;  // the main database holds one image per content
    // after the second directory's favourite was removed after the copy: one row for all, or
    // one per directory
    std::vector<bool> favourites;
  };
  for (const Case& c :
       {Case{false, 6, {true, false, true}}, Case{true, 2, {false, false, false}}}) {
    SCOPED_TRACE(c.shared ? "same pictures in every directory" : "distinct pictures");
    for (const auto& entry : fs::directory_iterator(data.path())) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(media.path())) fs::remove_all(entry.path());
    start();
    const auto ids = add_directories(c.shared);
    wait_until("the scans end", [&] {
      return queue_idle() && std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) {
               return listed("&directory_id=" + std::to_string(id)) == 2;
             });
    });

    for (std::int64_t id : ids) toggle_favourite(id);

    EXPECT_EQ(post("/api/settings/migration/start", {{"mode", "full"}, {"directory_ids", ids}})
                  .value("success", false),
              true);
    wait_until("the migration ends",
               [&] { return get("/api/settings/migration/status")["status"] != "running"; });
    EXPECT_EQ(get("/api/settings/migration/status")["status"], "completed");
    // Content several directories share is held once for each of them.
    const json verified = post("/api/settings/migration/verify", json::object());
    EXPECT_EQ(verified.value("verified", false), true) << verified.dump();
    toggle_favourite(ids[1]);
    EXPECT_EQ(post("/api/settings/migration/delete-source", {{"mode", "full"}})["deleted"], 3);
    EXPECT_EQ(get("/api/settings/migration")["current_mode"], "main_db");
    expect_listed(ids, c.total, "after delete-source");
    EXPECT_EQ(favourites(ids), c.favourites) << "after delete-source";

    restart();
    // Each watched directory is looked at once at start-up, queued for a scan or passed over.
    wait_until("start-up has looked at every directory", [&] {
      return std::count_if(program->lines().begin(), program->lines().end(),
                           [](const auto& l) {
                             return l.find("startup reconciliation") != std::string::npos;
                           }) == 3 &&
             queue_idle();
    });
    EXPECT_EQ(get("/api/settings/migration")["current_mode"], "main_db");
    expect_listed(ids, c.total, "after the restart");
    EXPECT_EQ(favourites(ids), c.favourites) << "after the restart";
    program->send_signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0);
  }
}

// A watched folder inside another, both moved into the main database: the inner folder's files
// are file rows of each of the two, so each lists what it holds; a new file is added to both
// by their scans, and a restart changes nothing.
TEST_F(MigrationRestart, ANestedFolderInTheMainDatabaseListsItsFiles) {
  const fs::path outer = media.path() / "outer";
  const fs::path inner = outer / "inner";
  fs::create_directories(inner);
  test::write_plain_pngs(json::array({{{"path", (outer / "o.png").string()}, {"shade", 10}},
                                      {{"path", (inner / "i0.png").string()}, {"shade", 90}},
                                      {{"path", (inner / "i1.png").string()}, {"shade", 170}}}),
                         media.path());
  start();
  std::vector<std::int64_t> ids;
  for (const fs::path& folder : {outer, inner}) {
    ids.push_back(post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}})
                      .value("id", std::int64_t{0}));
  }
  using Counts = std::pair<std::int64_t, std::int64_t>;  // outer, inner
  const auto counts = [&] {
    return Counts(listed("&directory_id=" + std::to_string(ids[0])),
                  listed("&directory_id=" + std::to_string(ids[1])));
  };
  wait_until("the scans end", [&] { return queue_idle() && counts() == Counts(3, 2); });
  EXPECT_EQ(post("/api/settings/migration/start", {{"mode", "full"}, {"directory_ids", ids}})
                .value("success", false),
            true);
  wait_until("the migration ends",
             [&] { return get("/api/settings/migration/status")["status"] != "running"; });
  EXPECT_EQ(post("/api/settings/migration/delete-source", {{"mode", "full"}})["deleted"], 2);
  EXPECT_EQ(counts(), Counts(3, 2)) << "after delete-source";
  const json folders = get("/api/directories");
  for (const json& folder : folders["directories"])
    EXPECT_EQ(folder["uses_per_directory_db"], false) << folder.dump();

  test::write_plain_pngs(json::array({{{"path", (inner / "i2.png").string()}, {"shade", 250}}}),
                         media.path());
  for (std::int64_t id : ids)
    EXPECT_EQ(client.post("/api/directories/" + std::to_string(id) + "/scan", "{}").status, 200);
  wait_until("the new file is in both folders",
             [&] { return queue_idle() && counts() == Counts(4, 3); });
  restart();
  wait_until("start-up settles", [&] { return queue_idle(); });
  EXPECT_EQ(counts(), Counts(4, 3)) << "after the restart";
  for (const std::string& line : program->lines())
    EXPECT_EQ(line.find("UNIQUE constraint failed"), std::string::npos) << line;
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace
}  // namespace varnica
