/*
 * Walks the watched folders library by library and says yes at the first visible one that contains
 * the file; a failure met before that ends the walk with no, so an unreadable library hides
 * matches in those after it.
 */
#include "services/images/file_info.hpp"

#include "services/images/lookup.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;

// Compares whole path components, so /a/b contains /a/b/c.jpg but not /a/bc.jpg. A path equal to
// the folder also counts as inside.
bool lies_within(const fs::path& file, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return f == folder.end();
}

}  // namespace

bool within_visible_watched_directory(const std::vector<std::shared_ptr<db::Library>>& libraries,
                                      const Viewer& viewer, const fs::path& canonical) {
  for (const auto& library : libraries) {
    auto visible = visible_directories(*library, viewer);
    if (!visible) return false;
    auto main = library->pool->get();
    if (!main) return false;
    auto st = (*main)->prepare("SELECT id, path FROM watch_directories");
    if (!st) return false;
    while (true) {
      auto row = st->step();
      if (!row) return false;
      if (!*row) break;
      if (st->column_type(1) != SQLITE_TEXT || !is_visible(*visible, st->get_int64(0))) continue;
      std::error_code ec;
      const fs::path folder = fs::canonical(st->get_text(1), ec);
      if (!ec && lies_within(canonical, folder)) return true;
    }
  }
  return false;
}

}  // namespace varnica::services::images
