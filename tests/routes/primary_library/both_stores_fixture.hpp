// A library of two watched folders filled by the real importer, its pictures kept in the
// folders' own databases or moved into the main database by the real migration (sources
// deleted), for the tests of the library-wide jobs in either store. Folder 1 holds a.png
// (tagged "cat"), b.png (rated "x") and s.png; folder 2 holds c.png (a favourite) and a copy
// of s.png, which the main database keeps as one picture with two file rows.
#pragma once
#include "routes/images/imported_library_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnica::test {

enum class Store { Own, Main };

inline std::string store_name(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::Own ? "OwnDatabases" : "MainDatabase";
}

class BothStoresLibrary : public ImportedLibraryTest, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    folders_[1] = add_directory(1);
    folders_[2] = add_directory(2);
    double shade = 0;
    for (const char* name : {"a.png", "b.png", "s.png", "c.png"}) {
      write_solid_image(folder(name[0] == 'c' ? 2 : 1) / name, 40, 30, {shade += 50, 0, 0});
    }
    std::filesystem::copy_file(folder(1) / "s.png", folder(2) / "s.png");
    for (const char* name : {"a.png", "b.png", "s.png"}) import(1, folder(1) / name);
    for (const char* name : {"c.png", "s.png"}) import(2, folder(2) / name);
    main_sql("INSERT INTO tags (id, name, category) VALUES (10, 'cat', 'general')");
    dir_sql(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (" +
                   std::to_string(picture(1, "a.png")) + ", 10)");
    dir_sql(1, "UPDATE images SET rating = 'x' WHERE id = " + std::to_string(picture(1, "b.png")));
    dir_sql(2,
            "UPDATE images SET is_favorite = 1 WHERE id = " + std::to_string(picture(2, "c.png")));
    if (in_main()) {
      migrate_and_delete_sources();
      migrated_ = true;
    }
  }

  bool in_main() const { return GetParam() == Store::Main; }
  std::filesystem::path folder(int d) const { return folders_[d]; }

  // The single integer answer of `sql` in the store of folder `d`'s pictures.
  std::int64_t store_int(int d, const std::string& sql) {
    if (migrated_) return main_int(sql);
    auto conn = (*library().directory_dbs.create_directory_pool(d))->get();
    return query_int(conn->get(), sql);
  }
  // The id of the picture of folder `d`'s file `name` in its store.
  std::int64_t picture(int d, const std::string& name) {
    return store_int(d, "SELECT image_id FROM image_files WHERE original_path = '" +
                            (folder(d) / name).string() + "'");
  }
  // The thumbnail file of that picture.
  std::filesystem::path thumbnail(int d, const std::string& name) {
    const std::string hash = migrated_ ? main_text("SELECT file_hash FROM images WHERE id = " +
                                                   std::to_string(picture(d, name)))
                                       : dir_text(d, "SELECT file_hash FROM images WHERE id = " +
                                                         std::to_string(picture(d, name)));
    return library().thumbnails_dir() / (hash.substr(0, 16) + ".webp");
  }
  // A migrated library must never grow a database of a folder's own again.
  void expect_no_own_database() {
    if (in_main()) {
      EXPECT_TRUE(std::filesystem::is_empty(library().directory_dbs.directories_dir()));
    }
  }

  std::filesystem::path folders_[3];
  bool migrated_ = false;
};

}  // namespace varnica::test
