/*
 * Groups images by import source across the databases of the chosen libraries and returns one page
 * of the groups as JSON. run_folder_list_query builds one WHERE clause per library and passes it
 * to add_database_groups for each visible directory database, then, narrowed further, for the main
 * database. Counts and covers are merged in one map, because a folder may be spread over several
 * databases; so dropping small groups, sorting and paging can start only after the last database
 * is read.
 */
#include "services/listing/folder_view.hpp"

#include "core/text.hpp"
#include "services/access/zones.hpp"
#include "services/listing/image_list.hpp"
#include "services/listing/list_item.hpp"
#include "services/listing/shared_query.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>

namespace varnica::services::listing {
namespace {

// Only a label: the item's null path tells this group from a folder that really has this name.
constexpr std::string_view kUnfiledName = "Unfiled";

struct Cover {
  std::int64_t image_id = 0;
  std::optional<std::int64_t> directory_id;  // none for a main-database image without one
  std::optional<std::string> file_hash;
  // Modification time, or creation time without one, then ":" and the id padded with zeros;
  // compared as text, the greatest key is the newest image.
  std::string key;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::string library_id;
};

// Count and cover come from separate statements, so a group can have one without the other.
struct FolderGroup {
  std::int64_t count = 0;
  std::optional<Cover> cover;
};

using Groups = std::map<std::string, FolderGroup>;

std::string folder_sort_name(std::string_view key) {
  if (key.empty()) return "\xF4\x8F\xBF\xBF";  // U+10FFFF: the unfiled group comes last
  return unicode_lower(folder_leaf_name(key));
}

using DirectoryOf = std::function<std::optional<std::int64_t>(std::int64_t image_id)>;

// Adds the groups of one database (a directory's, or the main database's) to `groups`, each
// cover named by the directory `directory_of` gives; a failing statement adds nothing.
void add_database_groups(db::Connection& conn, const std::string& where,
                         const DirectoryOf& directory_of, const std::string& library_id,
                         Groups& groups) {
  // The clause is used without binding anything, so `where` must not contain parameter references.
  if (auto st = conn.prepare("SELECT i.import_source, COUNT(i.id) FROM images i " + where +
                             " GROUP BY i.import_source")) {
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      const int t = st->column_type(0);
      if ((t != SQLITE_TEXT && t != SQLITE_NULL) || st->column_type(1) != SQLITE_INTEGER) continue;
      // A NULL source and an empty one share the empty key. Counts add up over databases, so one
      // image in each of two directories makes a folder of 2.
      groups[st->get_opt_text(0).value_or(std::string())].count += st->get_int64(1);
    }
  }
  // SQLite takes the plain columns of a query with a single MAX from the row that holds the
  // maximum, so id, hash and size belong to the newest image; a second aggregate of that kind
  // would make the row uncertain. The padding makes text order follow the ids: without it 9 would
  // sort after 10.
  auto st = conn.prepare(
      "SELECT i.import_source, MAX(COALESCE(i.file_modified_at, i.created_at) || ':' || "
      "printf('%020d', i.id)), i.id, i.file_hash, i.width, i.height FROM images i " +
      where + " GROUP BY i.import_source");
  if (!st) return;
  // Rows are gathered first and merged after the loop, so the early return below leaves the covers
  // found so far untouched.
  std::vector<std::pair<std::string, Cover>> rows;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    auto type = [&](int c) { return st->column_type(c); };
    auto text_or_null = [&](int c) { return type(c) == SQLITE_TEXT || type(c) == SQLITE_NULL; };
    auto int_or_null = [&](int c) { return type(c) == SQLITE_INTEGER || type(c) == SQLITE_NULL; };
    if (!text_or_null(0) || type(1) != SQLITE_TEXT || type(2) != SQLITE_INTEGER ||
        !text_or_null(3) || !int_or_null(4) || !int_or_null(5))
      return;  // one unreadable row and this directory changes no cover
    rows.emplace_back(
        st->get_opt_text(0).value_or(std::string()),
        Cover{st->get_int64(2), directory_of(st->get_int64(2)), st->get_opt_text(3),
              st->get_text(1), st->get_opt_int64(4), st->get_opt_int64(5), library_id});
  }
  for (auto& [key, cover] : rows) {
    // Creates the group when the count statement gave none; its count then stays 0 and the group
    // is left out of the list.
    FolderGroup& g = groups[key];
    // Keys are compared across databases. Equal keys hold equal ids, so the cover merged first
    // stays.
    if (!g.cover || cover.key > g.cover->key ||
        (cover.key == g.cover->key && cover.image_id > g.cover->image_id))
      g.cover = std::move(cover);
  }
}

nlohmann::json folder_item(const std::string& key, const FolderGroup& g) {
  nlohmann::json item = nlohmann::json::object();
  item["count"] = g.count;
  // A default-constructed json is null, which stands for a missing cover or an unknown size.
  item["height"] = g.cover && g.cover->height ? nlohmann::json(*g.cover->height) : nlohmann::json();
  item["width"] = g.cover && g.cover->width ? nlohmann::json(*g.cover->width) : nlohmann::json();
  item["name"] = key.empty() ? std::string(kUnfiledName) : folder_leaf_name(key);
  item["path"] = key.empty() ? nlohmann::json() : nlohmann::json(key);
  // Stays null when there is no cover or its image has no hash.
  nlohmann::json url;
  if (g.cover && g.cover->file_hash) {
    const std::string directory =
        g.cover->directory_id ? "directory_id=" + std::to_string(*g.cover->directory_id) + "&" : "";
    // An image id is unique only within its database, so the URL also names library and directory:
    // image 12 of directory 3 gives "/api/images/12/thumbnail?directory_id=3&library_id=...".
    // Without a directory that part is left out.
    url = "/api/images/" + std::to_string(g.cover->image_id) + "/thumbnail?" + directory +
          "library_id=" + percent_encode_component(g.cover->library_id) +
          "&file_hash=" + percent_encode_component(*g.cover->file_hash);
  }
  item["thumbnail_url"] = std::move(url);
  return item;
}

}  // namespace

std::string folder_leaf_name(std::string_view key) {
  // "D:\Pics\2024\" loses its trailing separator and gives "2024". "C:\" shrinks to "C:", which is
  // no folder name, so the key comes back whole, separator included.
  std::string_view k = key;
  while (!k.empty() && (k.back() == '\\' || k.back() == '/')) k.remove_suffix(1);
  const std::size_t sep = k.find_last_of("\\/");
  std::string_view leaf = sep == std::string_view::npos ? k : k.substr(sep + 1);
  // A drive or root alone ("C:", "/") has no last component.
  if (leaf.empty() || (leaf.size() == 2 && leaf[1] == ':' && sep == std::string_view::npos))
    return std::string(key);
  return std::string(leaf);
}

bool compare_folder_names(std::string_view a, std::string_view b) {
  const std::string na = folder_sort_name(a);
  const std::string nb = folder_sort_name(b);
  // Folders with the same last component, such as "D:\a\Trip" and "E:\b\trip", are ordered by
  // their full keys, so different keys never tie and pages do not shuffle.
  if (na != nb) return na < nb;
  return a < b;
}

AppResult<FolderPage> run_folder_list_query(std::string_view peer_ip, const FolderListQuery& q,
                                            const db::LibraryRegistry& registry,
                                            bool family_locked) {
  const access::ClientZone zone = access::classify_client_zone(peer_ip);

  const auto libraries = VARNICA_TRY(chosen_libraries(registry, q.library_id));

  Groups groups;
  for (const auto& library : libraries) {
    // Held until this library is done, because the tag lookups and the cover directories below use
    // it too. A failure here ends the whole request, while a directory database that cannot be
    // opened is skipped.
    auto main = VARNICA_TRY(library->pool->get());
    const auto set = VARNICA_TRY(access::visible_directory_ids(*main, zone, family_locked));
    // An unset `set` means there is no restriction; an empty one hides every directory.
    auto visible = [&](std::int64_t id) { return !set || set->contains(id); };
    const auto own = own_database_ids(
        VARNICA_TRY(read_folder_infos(*main, library->directory_dbs.directories_dir())));
    std::vector<std::int64_t> ids;  // the folders read from their own databases
    for (const std::int64_t id : own) {
      if (visible(id) && (!q.directory_id || *q.directory_id == id)) ids.push_back(id);
    }
    // Gives a fixed reading order: when two directories hold covers with equal keys, the one with
    // the lower id wins each time.
    std::sort(ids.begin(), ids.end());

    // No condition here calls param(): ratings and ids go into the text, since add_database_groups
    // binds nothing.
    SqlConditions c;
    c.add(std::string(kLiveImageCondition));
    if (q.favorites_only) c.add("i.is_favorite = 1");
    if (!q.ratings.empty()) c.add(rating_condition(q.ratings));
    // The flag carries the result out of the inner loop, where `continue` would only move on to
    // the next tag.
    bool tags_known = true;
    for (const std::string& name : q.tags) {
      // Names are resolved in the main database, and the id is then used against the image_tags
      // table of each directory database as well.
      auto id = main->query_value<std::int64_t>("SELECT id FROM tags WHERE name = ?1", name);
      if (!id || !*id) {
        tags_known = false;
        break;
      }
      // An integer read from the database; written into the text.
      c.add("i.id IN (SELECT image_id FROM image_tags WHERE tag_id = " + std::to_string(**id) +
            ")");
    }
    if (!tags_known) continue;  // a tag this library lacks: none of its images can match
    const std::string where = c.where_clause();

    for (std::int64_t id : ids) {
      auto pool = library->directory_dbs.get_existing_directory_pool(id);
      if (!pool || !*pool) continue;  // no database yet: nothing to group
      auto conn = (*pool)->get();
      if (!conn) continue;
      // All images of a directory's own database belong to that directory, so the image id is not
      // needed.
      add_database_groups(
          **conn, where, [id](std::int64_t) { return id; }, library->uuid, groups);
    }

    // Images kept in the main database: those with a file row the caller may see (in the asked
    // directory, when one is) in a directory that keeps no database of its own, named by the
    // first such row's directory.
    std::string files = directory_test(set, own);
    if (q.directory_id) files += " AND watch_directory_id = " + std::to_string(*q.directory_id);
    // A copy, so the main database gets the same filters plus its own file row test. "WHERE 1"
    // gives the appended " AND ..." tests something to follow.
    SqlConditions in_main = c;
    in_main.add("i.id IN (SELECT image_id FROM image_files WHERE 1" + files + ")");
    // Uses the same `files` tests as the condition above, so the cover is never named by a
    // directory those tests rule out.
    const DirectoryOf first_directory = [&](std::int64_t image_id) {
      auto d = main->query_value<std::int64_t>(
          "SELECT watch_directory_id FROM image_files WHERE image_id = ?1" + files +
              " ORDER BY id LIMIT 1",
          image_id);
      // A failed lookup gives no directory, and the cover's URL then goes without one.
      return d ? *d : std::nullopt;
    };
    add_database_groups(*main, in_main.where_clause(), first_directory, library->uuid, groups);
  }

  // Pointers into the map, which must not lose entries from here on. The size test comes after all
  // merging, so a folder's images count together wherever they are stored.
  std::vector<const Groups::value_type*> kept;
  for (const auto& entry : groups) {
    if (entry.second.count > 1) kept.push_back(&entry);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    return compare_folder_names(a->first, b->first);
  });

  FolderPage page;
  page.total = static_cast<std::int64_t>(kept.size());
  // Held to the total, so an offset beyond the end, even INT64_MAX, gives an empty page. With 7
  // folders, offset 5 and 5 per page, start is 5 and end is 7, which leaves two folders.
  const std::size_t start = static_cast<std::size_t>(std::min(page.total, q.window.offset));
  const std::size_t end = static_cast<std::size_t>(
      std::min(page.total, saturating_add(static_cast<std::int64_t>(start), q.window.per_page)));
  for (std::size_t k = start; k < end; ++k)
    page.folders.push_back(folder_item(kept[k]->first, kept[k]->second));
  return page;
}

}  // namespace varnica::services::listing
