// POST /api/directories/bulk-verify and POST /api/directories/bulk-repair.
#include "core/log.hpp"
#include "routes/directories/body.hpp"
#include "routes/directories/library_selection.hpp"
#include "routes/directories/routes.hpp"
#include "services/directories/orphan_thumbnails.hpp"
#include "services/directories/record.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace varnica::routes::directories {
namespace {

// What both bulk routes take from the body; without a library_id the choice is left to
// resolve_request_library.
struct BulkRequest {
  std::vector<std::int64_t> ids;
  std::optional<std::string> library_id;
};

http::Read<BulkRequest> read_bulk_request(const http::Request& request) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  BulkRequest out;
  out.ids = VARNICA_TRY(directory_id_list(body, "directory_ids"));
  out.library_id = VARNICA_TRY(body.optional_text("library_id"));
  return out;
}

// A count of a result object; 0 when missing or not a signed 64-bit integer.
std::int64_t count_of(const nlohmann::json& result, const char* key) {
  const auto it = result.find(key);
  if (it == result.end() || !it->is_number_integer()) return 0;
  // A value above INT64_MAX would come out negative and lower the totals, so it counts as 0.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return 0;
  }
  return it->get<std::int64_t>();
}

// One directory's job of a bulk route; a directory the client may not see fails as an
// unknown one does.
template <class Job>
AppResult<nlohmann::json> run_if_visible(const http::Request& request, const app::AppState& state,
                                         const LibraryPtr& library, std::int64_t id,
                                         const Job& job) {
  // Has to come before the job, so nothing is done to a directory the client may not see. Its
  // error takes the same way back as a failure of the job itself.
  VARNICA_TRY_VOID(require_visible_directory(request, state, *library, id));
  return job(library, id);
}

}  // namespace

// Runs the verify job on one id after another and adds up the counts. A failing directory does not
// stop the rest; an id listed twice is run and counted twice.
AppResult<http::Response> bulk_verify_directories(const http::Request& request,
                                                  app::AppState& state, const Services& services) {
  const auto bulk = VARNICA_TRY(read_bulk_request(request));
  // Nothing to do is a success, answered before the library or the service is looked up. This
  // answer has zero totals and no message.
  if (bulk.ids.empty()) {
    return http::json_response(
        {{"results", nlohmann::json::array()},
         {"totals", {{"verified", 0}, {"deleted", 0}, {"drive_offline", 0}}}});
  }
  const auto library = VARNICA_TRY(resolve_request_library(state, bulk.library_id));
  // The job is an optional service; testing it once here means the loop never calls an empty one.
  if (!services.verify_directory) return service_unavailable_error("Directory verification");
  nlohmann::json results = nlohmann::json::array();
  std::int64_t verified = 0, deleted = 0, drive_offline = 0;
  for (const std::int64_t id : bulk.ids) {
    auto result = run_if_visible(request, state, library, id, services.verify_directory);
    if (!result) {
      const std::string text = result.error().text();
      log_warn(kLogTarget, fmt::format("[Verify] Directory {} failed: {}", id, text));
      // A failure keeps its place in the results, so the client can see which id failed. With ids
      // 4 and 9 where 9 fails, results has two entries, the message counts 2 directories, and the
      // totals come from 4 alone.
      results.push_back({{"directory_id", id}, {"error", text}});
      continue;
    }
    verified += count_of(*result, "verified");
    deleted += count_of(*result, "deleted");
    drive_offline += count_of(*result, "drive_offline");
    results.push_back(std::move(*result));
  }
  // Formatted before `results` is moved into the answer, as it needs the size.
  const std::string message = fmt::format("Verified {} directories: {} OK, {} deleted, {} offline",
                                          results.size(), verified, deleted, drive_offline);
  return http::json_response(
      {{"message", message},
       {"results", std::move(results)},
       {"totals",
        {{"verified", verified}, {"deleted", deleted}, {"drive_offline", drive_offline}}}});
}

// Follows the same loop as bulk_verify_directories, with two differences: failed directories are
// only logged and do not appear in the results, and thumbnails without an owner are cleaned up
// once at the end.
AppResult<http::Response> bulk_repair_directories(const http::Request& request,
                                                  app::AppState& state, const Services& services) {
  const auto bulk = VARNICA_TRY(read_bulk_request(request));
  if (bulk.ids.empty()) {
    return http::json_response(
        {{"results", nlohmann::json::array()},
         {"totals", {{"valid", 0}, {"repaired", 0}, {"removed", 0}, {"orphan_thumbnails", 0}}}});
  }
  const auto library = VARNICA_TRY(resolve_request_library(state, bulk.library_id));
  if (!services.repair_directory) return service_unavailable_error("Directory repair");
  // Taken before the first repair and on the filesystem clock, so the cleanup can compare it with
  // the write times of files and tell those written during this run from older ones.
  const auto run_started = std::filesystem::file_time_type::clock::now();
  nlohmann::json results = nlohmann::json::array();
  std::int64_t valid = 0, repaired = 0, removed = 0;
  for (const std::int64_t id : bulk.ids) {
    auto result = run_if_visible(request, state, library, id, services.repair_directory);
    if (!result) {
      log_warn(kLogTarget,
               fmt::format("[Repair] Directory {} failed: {}", id, result.error().text()));
      // Nothing is added to `results`, so the message counts only the directories whose repair
      // succeeded.
      continue;
    }
    valid += count_of(*result, "valid");
    repaired += count_of(*result, "repaired");
    removed += count_of(*result, "removed");
    results.push_back(std::move(*result));
  }
  // Runs after all repairs, whether or not they succeeded, and works on the primary library even
  // if the request chose another one.
  const std::int64_t orphans = clean_orphan_thumbnails(*state.libraries.primary(), run_started);
  const std::string message = fmt::format(
      "Repaired {} directories: {} OK, {} fixed, {} removed, {} orphan thumbnails cleaned",
      results.size(), valid, repaired, removed, orphans);
  return http::json_response({{"message", message},
                              {"results", std::move(results)},
                              {"totals",
                               {{"valid", valid},
                                {"repaired", repaired},
                                {"removed", removed},
                                {"orphan_thumbnails", orphans}}}});
}

}  // namespace varnica::routes::directories
