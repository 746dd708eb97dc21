// A real library in a temporary folder, with helpers to add watched directories, images and
// file rows the way the importer and the directory routes write them.
#pragma once
#include "db/library.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varnica::test {

class TestLibrary {
 public:
  explicit TestLibrary(std::string name = "Local Library");

  const std::shared_ptr<db::Library>& library() const { return library_; }
  db::PooledConnection main();
  db::PooledConnection directory(std::int64_t directory_id);

  std::int64_t add_directory(const std::string& path, bool recursive = true, bool enabled = true,
                             std::optional<std::string> parent_path = std::nullopt);
  // An image row named "<hash>.<ext>" with one file row at `path`; gives the image id.
  std::int64_t add_image(std::int64_t directory_id, const std::string& path, const std::string& hash,
                         const std::string& status = "available");
  // A further file row of an image.
  void add_file_row(std::int64_t directory_id, std::int64_t image_id, const std::string& path,
                    const std::string& status = "available");
  // Writes the image's thumbnail file and gives its path.
  std::filesystem::path add_thumbnail(const std::string& hash);

  std::int64_t count(std::int64_t directory_id, const std::string& sql);

 private:
  TempDir root_;
  std::shared_ptr<db::Library> library_;
};

}  // namespace varnica::test
