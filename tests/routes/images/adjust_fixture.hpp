// A real server over a temporary library with one watched directory (id 1) over a fresh
// folder, and the real importer, for the adjustment route tests.
#pragma once
#include "routes/images/library_routes_fixture.hpp"
#include "services/importer/import.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>

namespace varnica::test {

class AdjustFixture : public LibraryRoutesTest {
 protected:
  void SetUp() override {
    folder_ = media_.path() / "d1";
    std::filesystem::create_directories(folder_);
    main_sql("INSERT INTO watch_directories (id, path, name) VALUES (1, '" + folder_.string() +
             "', 'd1')");
  }
  std::int64_t import(const std::filesystem::path& file) {
    auto outcome = services::importer::import_file(server_.state().events->library, library(),
                                                   file.string(), 1, false);
    EXPECT_TRUE(outcome && outcome->image_id) << file;
    return outcome && outcome->image_id ? *outcome->image_id : 0;
  }

  TempDir media_;
  std::filesystem::path folder_;
};

}  // namespace varnica::test
