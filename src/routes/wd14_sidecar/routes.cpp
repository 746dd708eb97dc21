/*
 * Runs the WD14 sidecar operations import, absorb and export over a chosen set of directories. The
 * three routes share one handler and differ in the operation it was built with: the handler parses
 * the body, run_wd14_route checks that the add-on is installed and runs the operation, and the
 * summary goes back as a settings answer. The run has a thread of its own, but the request waits
 * for it to end.
 */
#include "routes/wd14_sidecar/routes.hpp"

#include "addons/catalog.hpp"
#include "addons/info.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/settings/record_answer.hpp"

#include <exception>
#include <future>
#include <thread>

namespace varnica::routes::wd14_sidecar {
namespace {

namespace wd14 = services::wd14;

constexpr std::string_view kAddonId = "wd14-sidecar";

// The body: {"directories": [{"library_id", "directory_id"}, ...], "overwrite"?}.
http::Read<wd14::Wd14Request> read_request(const http::Request& request) {
  const auto fields = VARNICA_TRY(http::JsonFields::from(request));
  const auto list = VARNICA_TRY(fields.value("directories"));
  if (!list.is_array()) {
    return http::json_shape_refusal("invalid type: " + std::string(list.type_name()) +
                                    ", expected a sequence for `directories`");
  }
  wd14::Wd14Request out;
  // One bad entry refuses the whole request before any operation starts. An empty list passes and
  // gives a request without directories.
  for (const auto& item : list) {
    if (!item.is_object()) {
      return http::json_shape_refusal("invalid type: " + std::string(item.type_name()) +
                                      ", expected struct DirectorySelection");
    }
    const http::JsonFields selection(item);
    out.directories.push_back(
        {VARNICA_TRY(selection.text("library_id")), VARNICA_TRY(selection.i64("directory_id"))});
  }
  out.overwrite = VARNICA_TRY(fields.optional_boolean("overwrite")).value_or(false);
  return out;
}

http::Handler handler(const std::shared_ptr<app::AppState>& state, wd14::Wd14Operation operation) {
  // The return type is written out because the lambda returns both a plain error and a finished
  // answer, which could not be deduced as one type.
  return [state, operation](const http::Request& request) -> AppResult<http::Response> {
    auto body = read_request(request);
    if (!body) return body.error();
    const auto summary = VARNICA_TRY(run_wd14_route(*state, *body, operation));
    return settings::record_answer(wd14::summary_json(summary));
  };
}

}  // namespace

AppResult<wd14::Wd14Summary> run_wd14_route(app::AppState& state, const wd14::Wd14Request& request,
                                            wd14::Wd14Operation operation) {
  // An add-on missing from the catalog, or whose info has no "installed" entry, counts as not
  // installed.
  const auto* entry = addons::find_catalog_entry(kAddonId);
  if (!entry || !addons::addon_info(*state.addons, *entry).value("installed", false)) {
    return AppError::service_unavailable(
        "Install WD14 Text Sidecars before running sidecar operations");
  }
  // The packaged task stores an exception in its future; thrown straight out of a thread function,
  // it would end the process. Capturing by reference is fine because the thread is joined before
  // this function returns.
  std::packaged_task<AppResult<wd14::Wd14Summary>()> job(
      [&] { return wd14::run_wd14_operation(state.libraries, request, operation); });
  // Taken before the task is moved into the thread, since a moved-from task has no future to give.
  auto outcome = job.get_future();
  std::thread(std::move(job)).join();
  // Ordinary failures come back inside the AppResult. The handlers below see only exceptions,
  // rethrown by get(), and turn them into internal errors.
  try {
    return outcome.get();
  } catch (const std::exception& e) {
    return AppError::internal(std::string("Task join error: ") + e.what());
  } catch (...) {
    return AppError::internal("Task join error: the run ended abnormally");
  }
}

void register_wd14_routes(http::Router& router, const std::shared_ptr<app::AppState>& state) {
  router.post("/api/settings/wd14-sidecar/import", handler(state, wd14::Wd14Operation::Import));
  router.post("/api/settings/wd14-sidecar/absorb", handler(state, wd14::Wd14Operation::Absorb));
  router.post("/api/settings/wd14-sidecar/export", handler(state, wd14::Wd14Operation::Export));
}

}  // namespace varnica::routes::wd14_sidecar
