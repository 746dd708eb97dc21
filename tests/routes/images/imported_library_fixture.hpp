// A library the tests fill with real files through the real importer, and can move into the
// main database with the real migration routes.
#pragma once
#include "app/state.hpp"
#include "routes/images/library_routes_fixture.hpp"
#include "services/events.hpp"
#include "services/importer/import.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <thread>

namespace varnica::test {

class ImportedLibraryTest : public LibraryRoutesTest {
 protected:
  // A watched directory over a fresh folder of the media tree.
  std::filesystem::path add_directory(std::int64_t id) {
    const std::filesystem::path folder = media_ / ("dir" + std::to_string(id));
    std::filesystem::create_directories(folder);
    main_sql("INSERT INTO watch_directories (id, path, name) VALUES (" + std::to_string(id) +
             ", '" + folder.string() + "', 'd" + std::to_string(id) + "')");
    return folder;
  }

  // Imports the file with the real importer (thumbnail included) and gives the image id.
  std::int64_t import(std::int64_t directory_id, const std::filesystem::path& file) {
    auto outcome = services::importer::import_file(server_.state().events->library, library(),
                                                   file.string(), directory_id, false);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().text());
    EXPECT_TRUE(outcome && outcome->image_id);
    return outcome && outcome->image_id ? *outcome->image_id : 0;
  }

  // Copies every directory into the main database through the migration routes and deletes
  // the directory databases.
  void migrate_and_delete_sources() {
    auto client = server_.client();
    ASSERT_EQ(client.post("/api/settings/migration/start", R"({"mode":"full"})").status, 200);
    nlohmann::json status;
    for (int i = 0; i < 1000; ++i) {
      status = get("/api/settings/migration/status");
      if (status["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status["status"], "completed") << status.dump();
    auto deleted = client.post("/api/settings/migration/delete-source", R"({"mode":"all"})");
    ASSERT_EQ(deleted.json()["success"], true) << deleted.body;
    ASSERT_TRUE(std::filesystem::is_empty(library().directory_dbs.directories_dir()));
  }

  TempDir media_;
};

}  // namespace varnica::test
