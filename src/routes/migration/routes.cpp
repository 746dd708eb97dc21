/*
 * Turns requests into migration plans and lets at most one job or clean-up hold the shared
 * migration state at a time. A start request is parsed, planned, claimed with begin_job, announced
 * as an event and then handed to a detached worker, so the response comes back without waiting for
 * the job. Progress is read from snapshots of state.migration or followed on the event stream.
 * Clean-up and source deletion claim the same state with begin_cleanup and must give it back with
 * end_cleanup.
 */
#include "routes/migration/routes.hpp"
#include "routes/event_stream.hpp"

#include "core/runtime.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "services/migration/cleanup.hpp"
#include "services/migration/planning.hpp"
#include "services/migration/worker.hpp"
#include "services/share/sessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnica::routes::migration {
namespace mig = services::migration;

namespace {

// Shared by the early check and by a failed begin_job, so a caller who loses the race between the
// two gets the same answer.
constexpr std::string_view kInProgress = "A migration is already in progress";

// A parsed request body. An empty directory_ids stands both for a missing key and for an empty
// array.
struct JobRequest {
  std::string mode;
  std::vector<std::int64_t> directory_ids;
};

// `mode` (checked against "full"/"selective" unless `any_mode`) and the optional array
// `directory_ids`; shapes that do not fit are refused like the JSON extractor refuses them.
http::Read<JobRequest> read_job_request(const http::Request& request, bool any_mode) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  JobRequest job{VARNICA_TRY(body.text("mode")), {}};
  // With any_mode the text must still be present, but its value is not checked; the import routes
  // fix the plan kind themselves.
  if (!any_mode && job.mode != "full" && job.mode != "selective") {
    return http::json_shape_refusal(
        fmt::format("mode: unknown variant `{}`, expected `full` or `selective`", job.mode));
  }
  const auto& object = body.object();
  const auto ids = object.find("directory_ids");
  // A missing key is accepted here, and start_job later refuses an empty list for a selective run.
  // An explicit null is not an array and is refused below.
  if (ids == object.end()) return job;
  if (!ids->is_array()) {
    return http::json_shape_refusal("directory_ids: invalid type, expected a sequence");
  }
  for (const auto& id : *ids) {
    // Numbers above INT64_MAX are parsed as unsigned and would wrap when read as signed:
    // 9223372036854775808 would turn into a negative id. A number such as 1.0 is a float to the
    // JSON library and is refused too.
    if (!id.is_number_integer() ||
        (id.is_number_unsigned() &&
         id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return http::json_shape_refusal("directory_ids: invalid type, expected i64");
    job.directory_ids.push_back(id.get<std::int64_t>());
  }
  return job;
}

db::Library& primary(app::AppState& state) { return *state.libraries.primary(); }

// Only a momentary reading: the status may change right after it. It serves for an early refusal,
// while begin_job makes the binding decision.
bool running(app::AppState& state) {
  return state.migration->snapshot().status == mig::MigrationStatus::Running;
}

// Takes the checks in order of cost: the status, the shape of the request, then the plan from the
// database. Each refusal up to begin_job leaves the migration state as it was.
AppResult<http::Response> start_job(app::AppState& state, mig::PlanKind kind,
                                    const JobRequest& job) {
  if (running(state)) return AppError::bad_request(std::string(kInProgress));
  if (kind == mig::PlanKind::Selective && job.directory_ids.empty()) {
    return AppError::bad_request("Selective mode requires at least one directory_id");
  }
  // The planned ids, not the requested ones, are what gets counted, announced and migrated.
  auto ids = VARNICA_TRY(mig::plan_directory_ids(primary(state), kind, job.directory_ids));
  if (ids.empty()) {
    return AppError::bad_request(kind == mig::PlanKind::Import ? "No directories to import"
                                                              : "No directories to migrate");
  }
  // The job is claimed only after planning has succeeded, so none of the returns above has a claim
  // to release.
  const auto count = static_cast<std::int64_t>(ids.size());
  // Refused also while a stopped job's worker is still finishing its directory, or while a
  // clean-up runs: two jobs must never write the main database at once.
  if (!state.migration->begin_job(count)) return AppError::bad_request(std::string(kInProgress));
  // Sent before the worker is spawned, so that subscribers hear of the start ahead of anything the
  // worker reports.
  services::emit_event(state.events->migration, "migration_started",
                       {{"directory_count", count},
                        {"mode", kind == mig::PlanKind::Import ? "import" : job.mode}});
  mig::MigrationContext context{state.libraries.primary(), state.events, state.migration,
                                &state.runtime.blocking()};
  // The worker owns its context and ids by move, because it can outlive this call. Being detached,
  // it returns no result here; the response says only that the job was started.
  boost::asio::co_spawn(state.runtime.executor(),
                        mig::run_migration_worker(std::move(context), std::move(ids)),
                        boost::asio::detached);
  return http::json_response(
      {{"message", kind == mig::PlanKind::Import ? "Import started" : "Migration started"},
       {"success", true}});
}

// Checks the plan without claiming the job, so a later start plans again from the state it finds
// then.
AppResult<http::Response> validate(app::AppState& state, mig::PlanKind kind,
                                   const JobRequest& job) {
  if (running(state)) return AppError::bad_request(std::string(kInProgress));
  return http::json_response(VARNICA_TRY(mig::validate_plan(primary(state), kind, job.directory_ids)));
}

// Everything other than "full" becomes Selective, so this relies on read_job_request having
// checked the mode with any_mode false.
mig::PlanKind plan_kind(const JobRequest& job) {
  return job.mode == "full" ? mig::PlanKind::Full : mig::PlanKind::Selective;
}

}  // namespace

void register_migration_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  using Fn = AppResult<http::Response> (*)(const http::Request&, app::AppState&);
  // Takes plain function pointers, so the lambdas below must not capture anything; they reach the
  // state through their second parameter.
  auto bind = [&](Fn fn) -> http::Handler {
    return [state, fn](const http::Request& r) { return fn(r, *state); };
  };
  http::Router group;
  group.get("/", bind([](const http::Request&, app::AppState& s) -> AppResult<http::Response> {
    const auto data = s.migration->snapshot();
    const bool per_directory = VARNICA_TRY(mig::any_folder_in_own_database(primary(s)));
    return http::json_response(mig::migration_info_json(data, per_directory));
  }));
  group.get("/status", bind([](const http::Request&, app::AppState& s) -> AppResult<http::Response> {
    return http::json_response(mig::migration_status_json(s.migration->snapshot()));
  }));
  group.post("/stop", bind([](const http::Request&, app::AppState& s) -> AppResult<http::Response> {
    bool stopped = false;
    // The status is tested inside the update, on the very data being changed, so a job that has
    // just finished is not overwritten as cancelled. The worker may still be finishing its
    // directory afterwards, and begin_job refuses a new job until then.
    s.migration->update([&](mig::MigrationData& d) {
      if (d.status != mig::MigrationStatus::Running) return;
      d.status = mig::MigrationStatus::Cancelled;
      d.completed_at = mig::now_text();
      // Subscribers learn of a cancellation as a migration_error event with this text.
      services::emit_event(s.events->migration, "migration_error",
                           {{"error", "Migration cancelled by user"}});
      stopped = true;
    });
    // The flag carries the outcome out of the update, since the callback itself returns nothing.
    if (!stopped) return AppError::bad_request("No migration is currently running");
    return http::json_response({{"message", "Migration cancellation requested"}, {"success", true}});
  }));
  group.get("/events", bind([](const http::Request&, app::AppState& s) -> AppResult<http::Response> {
    return sse_response(s.events->migration.subscribe());
  }));
  group.get("/directories",
            bind([](const http::Request&, app::AppState& s) -> AppResult<http::Response> {
              return http::json_response(VARNICA_TRY(mig::list_migration_directories(primary(s))));
            }));
  group.post("/validate", bind([](const http::Request& r, app::AppState& s) -> AppResult<http::Response> {
    const auto job = VARNICA_TRY(read_job_request(r, false));
    return validate(s, plan_kind(job), job);
  }));
  group.post("/start", bind([](const http::Request& r, app::AppState& s) -> AppResult<http::Response> {
    // The mode must be checked here, because plan_kind would take an unknown one for a selective
    // run.
    const auto job = VARNICA_TRY(read_job_request(r, false));
    return start_job(s, plan_kind(job), job);
  }));
  group.post("/import/validate",
             bind([](const http::Request& r, app::AppState& s) -> AppResult<http::Response> {
               const auto job = VARNICA_TRY(read_job_request(r, true));
               return validate(s, mig::PlanKind::Import, job);
             }));
  group.post("/import/start",
             bind([](const http::Request& r, app::AppState& s) -> AppResult<http::Response> {
               const auto job = VARNICA_TRY(read_job_request(r, true));
               return start_job(s, mig::PlanKind::Import, job);
             }));
  group.post("/verify", bind([](const http::Request&, app::AppState& s) -> AppResult<http::Response> {
    return http::json_response(VARNICA_TRY(mig::verify_migration(primary(s))));
  }));
  group.post("/cleanup", bind([](const http::Request&, app::AppState& s) -> AppResult<http::Response> {
    // From here on the claim is held, and every path has to reach end_cleanup.
    if (!s.migration->begin_cleanup()) {
      return AppError::bad_request("Cannot cleanup while migration is running");
    }
    // The result is kept rather than unwrapped with VARNICA_TRY: an early return at this point
    // would skip end_cleanup and leave the claim in place.
    auto removed = mig::remove_copied_images(primary(s));
    // The reset is asked for only if the removal succeeded; after a failure the claim is released
    // without it.
    s.migration->end_cleanup(/*reset=*/removed.has_value());
    if (!removed) return removed.error();
    return http::json_response(
        {{"message", fmt::format("Cleaned up {} migrated records from main database", *removed)},
         {"removed", *removed},
         {"success", true}});
  }));
  group.post("/delete-source",
             bind([](const http::Request& r, app::AppState& s) -> AppResult<http::Response> {
               // The body must carry a text mode, but its value has no influence on what is
               // deleted.
               const auto body = VARNICA_TRY(http::JsonFields::from(r));
               (void)VARNICA_TRY(body.text("mode"));
               // Held like a clean-up, so no job starts while sources are taken over.
               if (!s.migration->begin_cleanup()) {
                 return AppError::bad_request(
                     "Cannot delete source data while migration is running");
               }
               // A share of a moved picture follows it to its new address, or ends.
               const auto answer =
                   mig::delete_source_databases(primary(s), [&](const mig::MovedFolder& moved) {
                     // Called with the folder's directory id and its new image ids, so that
                     // sharing sessions can be matched to the moved pictures.
                     services::share::rebind_sessions(*s.share_sessions, primary(s).uuid,
                                                      moved.directory_id, moved.new_ids);
                   });
               // Releases the claim without a reset, whatever the answer reports.
               s.migration->end_cleanup(/*reset=*/false);
               return http::json_response(answer);
             }));
  router.nest("/api/settings/migration", std::move(group));
}

}  // namespace varnica::routes::migration
