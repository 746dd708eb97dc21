#include "services/listing/image_list.hpp"

#include "core/log.hpp"
#include "db/read_snapshot.hpp"
#include "services/access/zones.hpp"
#include "services/listing/shared_query.hpp"
#include "services/listing/sort.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

namespace varnica::services::listing {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::routes::images::list";

// One directory database of the merged path, or a library's main database: its images whose
// files lie in `visible` directories without a database of their own.
struct Source {
  std::shared_ptr<db::ConnectionPool> pool;
  std::shared_ptr<db::Library> library;
  DirectoryQuery query;
  const AppResult<ResolvedTags>* tags = nullptr;  // of the directory's library
  bool in_main = false;
  access::VisibleDirectories visible;
  std::unordered_set<std::int64_t> own_databases;
};

// Reads the directories of one request in parallel on a few threads of the listing's own.
// The calling thread takes jobs too and only ever waits for jobs already running, and a job
// waits for nothing but its own directory's connection, so requests cannot starve each
// other into a deadlock however many run at once.
class DirectoryWorkers {
 public:
  static DirectoryWorkers& instance() {
    static DirectoryWorkers workers;
    return workers;
  }

  // Runs every job once and returns when all are done.
  void run_all(std::vector<std::function<void()>> jobs) {
    if (jobs.empty()) return;
    auto batch = std::make_shared<Batch>();
    batch->jobs = std::move(jobs);
    const std::size_t helpers = std::min(threads_, batch->jobs.size() - 1);
    for (std::size_t k = 0; k < helpers; ++k) boost::asio::post(pool_, [batch] { batch->work(); });
    batch->work();
    std::unique_lock lock(batch->mu);
    batch->cv.wait(lock, [&] { return batch->finished; });
  }

 private:
  struct Batch {
    std::vector<std::function<void()>> jobs;
    std::atomic<std::size_t> next{0};
    // Counted without the lock, which only the last job takes: many short jobs on many
    // threads would otherwise queue on it.
    std::atomic<std::size_t> done{0};
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // guarded by mu

    void work() {
      while (true) {
        const std::size_t k = next.fetch_add(1);
        if (k >= jobs.size()) return;
        jobs[k]();
        if (done.fetch_add(1) + 1 == jobs.size()) {
          std::lock_guard lock(mu);
          finished = true;
          cv.notify_all();
        }
      }
    }
  };

  DirectoryWorkers()
      : threads_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8) - 1),
        pool_(threads_) {}

  const std::size_t threads_;
  boost::asio::thread_pool pool_;
};

// Logs the failure; damage is also remembered, so the directories route can name it.
void note_directory_failure(const Source& source, const AppError& error) {
  if (source.in_main) {
    log_warn(kLogTarget, fmt::format("[Images] Error querying the main database of library {}: {}",
                                     source.library->uuid, error.text()));
    return;
  }
  const std::int64_t directory_id = source.query.directory_id;
  log_warn(kLogTarget,
           fmt::format("[Images] Error querying directory {}: {}", directory_id, error.text()));
  source.library->directory_dbs.note_damage(directory_id, error.database_code());
}

bool visible(const access::VisibleDirectories& set, std::int64_t id) {
  return !set || set->contains(id);
}

// The one source of a request that names a directory: the main database restricted to that
// directory, or the directory's own database; none when the client may not see it or it has
// no pictures to list.
AppResult<std::optional<Source>> single_directory_source(
    const ImageListQuery& q, const std::shared_ptr<db::Library>& library, access::ClientZone zone,
    bool family_locked, std::int64_t limit, std::deque<AppResult<ResolvedTags>>& tags) {
  const std::int64_t directory_id = *q.directory_id;
  auto main = VARNICA_TRY(library->pool->get());
  const auto set = VARNICA_TRY(access::visible_directory_ids(*main, zone, family_locked));
  if (!visible(set, directory_id)) return std::optional<Source>();

  const auto infos =
      VARNICA_TRY(read_folder_infos(*main, library->directory_dbs.directories_dir(), directory_id));
  const auto found = infos.find(directory_id);
  if (found == infos.end()) return std::optional<Source>();
  const FolderInfo& info = found->second;
  if (info.storage == db::FolderStorage::MainDatabase) {
    return Source{library->pool,
                  library,
                  DirectoryQuery{},
                  nullptr,
                  true,
                  access::VisibleDirectories{{directory_id}},
                  {}};
  }
  // A folder whose own database is not there (yet) has no pictures to list.
  auto pool = VARNICA_TRY(library->directory_dbs.get_existing_directory_pool(directory_id));
  if (!pool) return std::optional<Source>();
  return Source{pool,
                library,
                DirectoryQuery{directory_id, info.name, library->uuid, info.show_images,
                               info.show_videos, limit},
                &tags.emplace_back(resolve_query_tags(*main, q)),
                false,
                {},
                {}};
}

}  // namespace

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
  const access::ClientZone zone = access::classify_client_zone(peer_ip);
  const auto now = clock.now();

  const auto libraries = VARNICA_TRY(chosen_libraries(registry, q.library_id));

  // Phase one: every source's count and the sort keys of its first offset + per_page rows,
  // read in parallel. Phase two, below: the items of the rows that land on the page.
  std::vector<Source> sources;
  std::deque<AppResult<ResolvedTags>> tags;  // per library
  const std::int64_t limit = saturating_add(q.offset, q.per_page);
  // A request for one directory reads one source, and its failures are the request's.
  const bool single = q.directory_id.has_value();
  if (single) {
    const auto& library = q.library_id ? libraries.front() : registry.primary();
    auto source =
        VARNICA_TRY(single_directory_source(q, library, zone, family_locked, limit, tags));
    if (!source) return ItemPage{};
    sources.push_back(std::move(*source));
  }
  for (const auto& library : libraries) {
    if (single) break;  // every other source is of the merged list
    // The main connection is released before any directory is read.
    auto main = VARNICA_TRY(library->pool->get());
    const auto set = VARNICA_TRY(access::visible_directory_ids(*main, zone, family_locked));
    const auto infos =
        VARNICA_TRY(read_folder_infos(*main, library->directory_dbs.directories_dir()));
    auto own = own_database_ids(infos);
    // The main database's rows of a folder that keeps its own database are not its pictures
    // (a copy of a migration that has not deleted its source yet): they are left out there.
    sources.push_back(Source{library->pool, library, DirectoryQuery{}, nullptr, true, set, own});
    const AppResult<ResolvedTags>* library_tags = nullptr;
    for (const auto& [id, info] : infos) {
      if (!own.contains(id) || !visible(set, id)) continue;
      auto pool = library->directory_dbs.get_existing_directory_pool(id);
      if (!pool || !*pool) continue;  // no database yet: nothing to list
      if (!library_tags) library_tags = &tags.emplace_back(resolve_query_tags(*main, q));
      sources.push_back(Source{
          *pool,
          library,
          DirectoryQuery{id, info.name, library->uuid, info.show_images, info.show_videos, limit},
          library_tags,
          false,
          {},
          {}});
    }
  }

  // Each directory is read to a prefix of its rows that covers its share of the page, not to
  // the page's end: a directory whose whole prefix lands before the page's end may hold more
  // rows that belong there, so its prefix is doubled and the merge done again until none is
  // used up (or its keys reach the page's end: a row no item can be made from gives no key,
  // and takes no place). A random order shuffles every row to the end.
  const bool random = is_random_order(q.sort);
  const std::int64_t share =
      sources.empty() ? limit : saturating_add(q.per_page, 2 * (limit / std::ssize(sources) + 1));
  std::vector<std::int64_t> prefix(sources.size(), random ? limit : std::min(limit, share));
  std::vector<std::shared_ptr<const DirectoryKeys>> keys(sources.size());
  std::vector<bool> failed(sources.size(), false);
  std::vector<std::size_t> to_read(sources.size());
  for (std::size_t k = 0; k < sources.size(); ++k) to_read[k] = k;

  std::vector<std::size_t> run_source;  // per run: its source
  std::vector<const std::vector<SortKey>*> runs;
  const std::size_t merged_length = static_cast<std::size_t>(
      std::min<std::int64_t>(limit, std::numeric_limits<std::int32_t>::max()));
  while (true) {
    std::vector<std::optional<AppResult<std::shared_ptr<const DirectoryKeys>>>> read(
        to_read.size());
    std::vector<std::function<void()>> jobs;
    for (std::size_t j = 0; j < to_read.size(); ++j) {
      jobs.emplace_back([&, j] {
        const Source& source = sources[to_read[j]];
        DirectoryQuery query = source.query;
        query.limit = prefix[to_read[j]];
        read[j] = [&]() -> AppResult<std::shared_ptr<const DirectoryKeys>> {
          auto conn = VARNICA_TRY(source.pool->get());
          if (source.in_main)
            return query_shared_db_keys(*conn, q, query.limit, source.visible, source.own_databases,
                                        now);
          return query_directory_keys(*conn, query, q, *source.tags, now);
        }();
      });
    }
    DirectoryWorkers::instance().run_all(std::move(jobs));
    for (std::size_t j = 0; j < to_read.size(); ++j) {
      const std::size_t k = to_read[j];
      if (!*read[j]) {
        if (single) return read[j]->error();
        note_directory_failure(sources[k], read[j]->error());
        failed[k] = true;
        continue;
      }
      keys[k] = std::move(**read[j]);
      if (keys[k]->damage_code != 0 && !sources[k].in_main)
        sources[k].library->directory_dbs.note_damage(sources[k].query.directory_id,
                                                      keys[k]->damage_code);
      prefix[k] = std::max(prefix[k], keys[k]->rows);
    }

    run_source.clear();
    runs.clear();
    for (std::size_t k = 0; k < sources.size(); ++k) {
      if (failed[k]) continue;
      run_source.push_back(k);
      runs.push_back(&keys[k]->keys);
    }
    if (random) break;
    // Each run's keys up to the page's end.
    const std::vector<std::size_t> used = merged_split(runs, q.sort, merged_length);
    to_read.clear();
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const std::size_t k = run_source[r];
      // A read that stopped short of its prefix (a damaged file, or no SQL at all) has no more.
      if (used[r] == runs[r]->size() && !keys[k]->complete && keys[k]->rows >= prefix[k] &&
          std::ssize(*runs[r]) < limit) {
        prefix[k] = saturating_add(prefix[k], std::max<std::int64_t>(prefix[k], 1));
        to_read.push_back(k);
      }
    }
    if (to_read.empty()) break;
  }

  ItemPage page;
  for (std::size_t k = 0; k < sources.size(); ++k)
    if (!failed[k]) page.total += keys[k]->total;

  // The page's positions in merged order: a random order shuffles every key read.
  std::vector<std::pair<std::size_t, std::int64_t>> placed;  // source, image id
  if (random) {
    std::vector<std::pair<std::size_t, std::int64_t>> read_ids;  // source, image id
    for (std::size_t r = 0; r < runs.size(); ++r) {
      for (const SortKey& key : *runs[r]) read_ids.emplace_back(run_source[r], key.id);
    }
    const std::vector<std::size_t> order = shuffled_order(read_ids.size());
    for (std::int64_t k = q.offset; k < limit && k < static_cast<std::int64_t>(order.size()); ++k)
      placed.push_back(read_ids[order[k]]);
  } else if (q.offset < static_cast<std::int64_t>(merged_length)) {
    // Only the page is merged, from where the positions before it end in every run.
    const auto offset = static_cast<std::size_t>(q.offset);
    const std::vector<RunPosition> merged =
        merge_runs(runs, q.sort, merged_split(runs, q.sort, offset), merged_length - offset);
    for (const RunPosition& at : merged)
      placed.emplace_back(run_source[at.run], (*runs[at.run])[at.index].id);
  }
  if (placed.empty()) return page;

  // The page's ids per directory; each directory's rows, file locations and tag links read in
  // parallel (a directory connection each, no main connection), then the tags of all of them
  // named with one main connection, and the items placed by page position.
  std::map<std::size_t, std::vector<std::int64_t>> wanted;
  for (const auto& [source, image_id] : placed) wanted[source].push_back(image_id);
  struct PageRows {
    std::size_t source = 0;
    std::vector<ImageListRow> rows;
    FileLocations locations;
    TagLinks links;
    std::vector<nlohmann::json> main_items;  // a main-database source's, built whole
  };
  std::vector<std::optional<AppResult<PageRows>>> read_rows(wanted.size());
  std::vector<std::function<void()>> jobs;
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    const std::size_t j = static_cast<std::size_t>(std::distance(wanted.begin(), it));
    jobs.emplace_back([&, it, j] {
      read_rows[j] = [&]() -> AppResult<PageRows> {
        PageRows got;
        got.source = it->first;
        const Source& source = sources[it->first];
        auto conn = VARNICA_TRY(source.pool->get());
        const db::ReadSnapshot snapshot(*conn);
        got.rows = VARNICA_TRY(read_rows_by_id(*conn, it->second));
        if (source.in_main) {
          got.main_items = VARNICA_TRY(build_shared_db_items(
              *conn, got.rows, source.visible, source.own_databases, source.library->uuid));
          return got;
        }
        std::vector<std::int64_t> ids;
        ids.reserve(got.rows.size());
        for (const ImageListRow& r : got.rows) ids.push_back(r.id);
        if (!ids.empty()) {
          got.locations = VARNICA_TRY(load_file_locations(*conn, ids));
          got.links = VARNICA_TRY(load_tag_links(*conn, ids));
        }
        return got;
      }();
    });
  }
  DirectoryWorkers::instance().run_all(std::move(jobs));

  // The directories that failed between the two phases add nothing to this page.
  std::vector<PageRows*> pages;
  std::map<db::Library*, std::set<std::int64_t>> tag_ids;  // per library, its tags to name
  auto index = wanted.begin();
  for (auto& got : read_rows) {
    const Source& source = sources[index++->first];
    if (!*got) {
      if (single) return got->error();
      note_directory_failure(source, got->error());
      continue;
    }
    pages.push_back(&**got);
    for (const auto& link : pages.back()->links) tag_ids[source.library.get()].insert(link.second);
  }
  std::map<db::Library*, AppResult<TagNames>> names;
  for (const auto& [library, ids] : tag_ids) {
    names.emplace(library, [&, library = library]() -> AppResult<TagNames> {
      auto main = VARNICA_TRY(library->pool->get());
      return load_tag_names(*main, ids);
    }());
  }
  std::map<std::pair<std::size_t, std::int64_t>, nlohmann::json> built;
  for (PageRows* got : pages) {
    const Source& source = sources[got->source];
    for (nlohmann::json& item : got->main_items) {
      const std::int64_t id = item["id"].get<std::int64_t>();
      built.emplace(std::pair{got->source, id}, std::move(item));
    }
    if (source.in_main) continue;
    TagLabels labels;
    if (const auto named = names.find(source.library.get()); named != names.end()) {
      if (!named->second) {
        if (single) return named->second.error();
        note_directory_failure(source, named->second.error());
        continue;
      }
      labels = tag_labels(got->links, *named->second);
    }
    for (nlohmann::json& item :
         build_image_list_items(got->rows, got->locations, labels, source.query.directory_id,
                                source.query.library_id, source.query.directory_name)) {
      const std::int64_t id = item["id"].get<std::int64_t>();
      item["library_id"] = source.library->uuid;
      built.emplace(std::pair{got->source, id}, std::move(item));
    }
  }
  for (const auto& at : placed) {
    const auto it = built.find(at);
    if (it != built.end()) page.items.push_back(std::move(it->second));
  }
  return page;
}

}  // namespace varnica::services::listing
