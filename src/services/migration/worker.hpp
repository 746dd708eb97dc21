// The worker of a storage-migration job: counts the images, then copies each listed
// directory into the main database, one blocking job at a time, reporting through the
// MigrationState and the migration channel. Runs as a coroutine nobody awaits.
#pragma once
#include "db/library.hpp"
#include "services/events.hpp"
#include "services/migration/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace varnica::services::migration {

// What a job works with; shared handles, so the worker outlives the request that started it.
struct MigrationContext {
  std::shared_ptr<db::Library> library;          // the primary library
  std::shared_ptr<EventChannels> events;         // "migration_*" go on `migration`
  std::shared_ptr<MigrationState> state;
  boost::asio::thread_pool* blocking = nullptr;  // outlives every job
};

// Started after MigrationState::begin_job succeeded; calls end_worker when it ends,
// whichever way. Ends early at the first directory it reaches after a stop.
boost::asio::awaitable<void> run_migration_worker(MigrationContext context,
                                                  std::vector<std::int64_t> directory_ids);

}  // namespace varnica::services::migration
