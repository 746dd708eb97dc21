// The folder view engine: the import-source folders of every visible
// directory database and of the main-database pictures of visible directories, with their
// image counts and newest image as cover, in name order and paged. Run on the blocking pool; holds one main-database connection per library at a time.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/listing/filters.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace varnica::services::listing {

struct FolderListQuery {
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  bool favorites_only = false;
  std::vector<std::string> ratings;
  std::vector<std::string> tags;
  PageWindow window;
};

struct FolderPage {
  std::vector<nlohmann::json> folders;
  std::int64_t total = 0;
};

// The folders (groups of more than one image) on the query's page and how many there are.
AppResult<FolderPage> run_folder_list_query(std::string_view peer_ip, const FolderListQuery& query,
                                            const db::LibraryRegistry& libraries,
                                            bool family_locked);

// The last component of a folder key read as a Windows path ("\" and "/" separate, a
// trailing separator is ignored); the whole key when it has none.
std::string folder_leaf_name(std::string_view key);

// Whether folder key `a` comes before `b`: by lower-cased last component (the empty key,
// the unfiled group, last), then by the keys' bytes.
bool compare_folder_names(std::string_view a, std::string_view b);

}  // namespace varnica::services::listing
