// The watched-path check across libraries: a mounted library's folder, a watched folder that
// no longer resolves, and a library whose watch table cannot be read.
#include "playback/watched_path.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::playback {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<db::Library> library_at(const fs::path& root, const std::string& name) {
  auto library = db::create_library(root, name);
  if (!library) throw std::runtime_error(library.error().message);
  return *library;
}

void exec(db::Library& library, const std::string& sql, const std::string& arg = "") {
  auto conn = library.pool->get();
  ASSERT_TRUE(conn);
  if (arg.empty()) {
    ASSERT_TRUE(conn->get().execute(sql));
  } else {
    ASSERT_TRUE(conn->get().execute(sql, arg));
  }
}

TEST(WatchedPath, MountedLibrariesSkippedFoldersAndUnreadableTables) {
  test::TempDir primary_root, mounted_root, media;
  db::LibraryRegistry libraries(library_at(primary_root.path(), "Local Library"));
  const auto mounted = library_at(mounted_root.path(), "Mounted");
  libraries.register_library(mounted);
  for (const char* folder : {"gone", "b", "a"}) fs::create_directories(media.path() / folder);
  for (const char* file : {"b/clip.mp4", "a/clip.mp4"}) std::ofstream(media.path() / file) << "x";
  const std::string insert = "INSERT INTO watch_directories (path, family_safe) VALUES (?1, 1)";
  exec(*libraries.primary(), insert, (media.path() / "gone").string());
  exec(*libraries.primary(), insert, (media.path() / "b").string());
  exec(*mounted, insert, (media.path() / "a").string());
  fs::remove(media.path() / "gone");  // a folder that went away is skipped, not fatal

  const services::Viewer host;
  EXPECT_EQ(*validate_watched_path(libraries, host, (media.path() / "b/clip.mp4").string()),
            fs::canonical(media.path() / "b/clip.mp4"));
  EXPECT_EQ(*validate_watched_path(libraries, host, (media.path() / "a/clip.mp4").string()),
            fs::canonical(media.path() / "a/clip.mp4"));

  exec(*mounted, "DROP TABLE watch_directories");
  // The primary library is read first: its match ends the check before the broken one.
  EXPECT_TRUE(validate_watched_path(libraries, host, (media.path() / "b/clip.mp4").string()));
  const auto broken =
      validate_watched_path(libraries, host, (media.path() / "a/clip.mp4").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status(), 500);
  EXPECT_NE(broken.error().message().find("watch_directories"), std::string::npos)
      << broken.error().message();
}

}  // namespace
}  // namespace varnica::playback
