#include "services/listing/image_list.hpp"

#include "core/log.hpp"
#include "services/listing/shared_query.hpp"
#include "services/listing/sort.hpp"
#include "server/zones.hpp"

#include <fmt/format.h>

#include <map>

namespace varnica::services::listing {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::routes::images::list";

struct DirectoryInfo {
  bool show_images = true;
  bool show_videos = true;
  std::optional<std::string> name;
};

// The directory's two switches (both true when they cannot be read) and its name.
DirectoryInfo read_directory_info(db::Connection& main_db, std::int64_t directory_id) {
  DirectoryInfo info;
  if (auto flags = read_directory_show_flags(main_db, directory_id)) {
    info.show_images = flags->first;
    info.show_videos = flags->second;
  }
  info.name = read_directory_name(main_db, directory_id);
  return info;
}

// One directory database of the merged path.
struct Source {
  std::shared_ptr<db::ConnectionPool> pool;
  std::shared_ptr<db::Library> library;
  DirectoryQuery query;
};

void log_directory_failure(std::int64_t directory_id, const AppError& error) {
  log_warn(kLogTarget,
           fmt::format("[Images] Error querying directory {}: {}", directory_id, error.text()));
}

bool visible(const server::VisibleDirectories& set, std::int64_t id) {
  return !set || set->contains(id);
}

AppResult<ItemPage> single_directory(const ImageListQuery& q, db::Library& library,
                                     server::ClientZone zone, bool family_locked,
                                     std::chrono::system_clock::time_point now) {
  const std::int64_t directory_id = *q.directory_id;
  auto main = VARNICA_TRY(library.pool->get());
  const auto set = VARNICA_TRY(server::visible_directory_ids(*main, zone, family_locked));
  if (!visible(set, directory_id)) return ItemPage{};

  if (!db::directory_db_exists(library.directory_dbs.directories_dir(), directory_id)) {
    return query_shared_db_images(*main, q, q.per_page, q.offset,
                                  server::VisibleDirectories{{directory_id}}, now);
  }
  const DirectoryInfo info = read_directory_info(*main, directory_id);
  auto pool = VARNICA_TRY(library.directory_dbs.get_directory_pool(directory_id));
  DirectoryQuery d{directory_id,     info.name,  library.uuid, info.show_images,
                   info.show_videos, q.per_page, q.offset};
  return query_directory_images(*pool, *main, d, q, now);
}

}  // namespace

AppResult<std::pair<bool, bool>> read_directory_show_flags(db::Connection& main_db,
                                                           std::int64_t directory_id) {
  auto st = VARNICA_TRY(
      main_db.prepare("SELECT show_images, show_videos FROM watch_directories WHERE id = ?1"));
  st.bind(1, directory_id);
  if (!VARNICA_TRY(st.step())) return AppError(db::no_rows_error());
  return std::pair<bool, bool>{st.get_int64(0) != 0, st.get_int64(1) != 0};
}

std::optional<std::string> read_directory_name(db::Connection& main_db, std::int64_t directory_id) {
  auto name = main_db.query_value<std::string>("SELECT name FROM watch_directories WHERE id = ?1",
                                               directory_id);
  return name ? *name : std::nullopt;
}

AppResult<std::vector<std::shared_ptr<db::Library>>> chosen_libraries(
    const db::LibraryRegistry& registry, const std::optional<std::string>& library_id) {
  if (!library_id) return registry.all_libraries();
  auto library = registry.get_library(*library_id);
  if (!library) return AppError::not_found(db::library_not_found_message(*library_id));
  return std::vector<std::shared_ptr<db::Library>>{std::move(library)};
}

AppResult<ItemPage> run_image_list_query(std::string_view peer_ip, const ImageListQuery& q,
                                         const db::LibraryRegistry& registry, bool family_locked,
                                         const Clock& clock) {
  const server::ClientZone zone = server::classify_client_zone(peer_ip);
  const auto now = clock.now();

  const auto libraries = VARNICA_TRY(chosen_libraries(registry, q.library_id));

  if (q.directory_id) {
    db::Library& library = q.library_id ? *libraries.front() : *registry.primary();
    return single_directory(q, library, zone, family_locked, now);
  }

  // Phase one: every directory's count and the sort keys of its first offset + per_page
  // rows. Phase two, below: the items of the rows that land on the page, and no others.
  std::vector<Source> sources;
  std::vector<SortKey> keys;
  std::vector<std::pair<std::size_t, std::int64_t>> origin;  // per key: source, image id
  std::int64_t total = 0;
  bool any_directory_db = false;
  const std::int64_t limit = saturating_add(q.offset, q.per_page);
  for (const auto& library : libraries) {
    auto main = VARNICA_TRY(library->pool->get());
    const auto set = VARNICA_TRY(server::visible_directory_ids(*main, zone, family_locked));
    const auto& dir = library->directory_dbs.directories_dir();
    const auto ids = db::list_directory_db_ids(dir);
    if (!ids.empty()) any_directory_db = true;
    for (std::int64_t id : ids) {
      if (!visible(set, id) || !db::directory_db_exists(dir, id)) continue;
      auto pool = library->directory_dbs.get_directory_pool(id);
      if (!pool) continue;
      const DirectoryInfo info = read_directory_info(*main, id);
      Source source{*pool, library,
                    DirectoryQuery{id, info.name, library->uuid, info.show_images,
                                   info.show_videos, limit, 0}};
      auto read = [&]() -> AppResult<std::shared_ptr<const DirectoryKeys>> {
        auto conn = VARNICA_TRY(source.pool->get());
        return query_directory_keys(*conn, *main, source.query, q, now);
      }();
      if (!read) {
        log_directory_failure(id, read.error());
        continue;
      }
      total += (*read)->total;
      for (const SortKey& key : (*read)->keys) {
        keys.push_back(key);
        origin.emplace_back(sources.size(), key.id);
      }
      sources.push_back(std::move(source));
    }
  }

  if (!any_directory_db) {
    db::Library& library = q.library_id ? *libraries.front() : *registry.primary();
    auto main = VARNICA_TRY(library.pool->get());
    const auto set = VARNICA_TRY(server::visible_directory_ids(*main, zone, family_locked));
    return query_shared_db_images(*main, q, q.per_page, q.offset, set, now);
  }

  ItemPage page;
  page.total = total;
  const std::vector<std::size_t> order = merged_order(keys, q.sort);
  if (q.offset >= static_cast<std::int64_t>(order.size())) return page;
  const auto first = static_cast<std::size_t>(q.offset);
  const auto last = static_cast<std::size_t>(
      std::min<std::int64_t>(limit, static_cast<std::int64_t>(order.size())));

  // The page's ids per directory, then each directory's items, placed by page position.
  std::map<std::size_t, std::vector<std::int64_t>> wanted;
  for (std::size_t k = first; k < last; ++k) {
    const auto& [source, image_id] = origin[order[k]];
    wanted[source].push_back(image_id);
  }
  std::map<std::pair<std::size_t, std::int64_t>, nlohmann::json> built;
  for (const auto& [index, ids] : wanted) {
    const Source& source = sources[index];
    auto items = [&]() -> AppResult<std::vector<nlohmann::json>> {
      // The main connection first, as in the first phase: taking them in the other order let
      // concurrent requests hold each other's second connection until the pools timed out.
      auto main = VARNICA_TRY(source.library->pool->get());
      auto conn = VARNICA_TRY(source.pool->get());
      const auto rows = VARNICA_TRY(read_rows_by_id(*conn, ids));
      return build_directory_items(*conn, *main, source.query, rows);
    }();
    if (!items) {
      // The directory failed between the two phases: it adds nothing to this page.
      log_directory_failure(source.query.directory_id, items.error());
      continue;
    }
    for (nlohmann::json& item : *items) {
      const std::int64_t id = item["id"].get<std::int64_t>();
      item["library_id"] = source.library->uuid;
      built.emplace(std::pair{index, id}, std::move(item));
    }
  }
  for (std::size_t k = first; k < last; ++k) {
    const auto it = built.find(origin[order[k]]);
    if (it != built.end()) page.items.push_back(std::move(it->second));
  }
  return page;
}

}  // namespace varnica::services::listing
