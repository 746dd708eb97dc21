/*
 * Turns HTTP requests under /api/addons into calls on the one shared AddonManager and answers in
 * JSON. An install or update of an add-on with a sidecar runs in three steps: begin_change stops
 * the sidecar, run_job does the blocking work, and finish_change restarts what ran and reports the
 * result. Whether the sidecar ran is known only from the first step, so that answer must be
 * carried to the last one. The add-on kLada leaves this path for run_lada_installer, and uninstall
 * uses the first step alone because nothing is left to restart.
 */
#include "routes/addons/routes.hpp"

#include "addons/info.hpp"
#include "addons/install.hpp"
#include "addons/lada_install/pipeline.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/state_handler.hpp"

#include <fmt/format.h>

#include <functional>

namespace varnica::routes::addons {
namespace {

using varnica::addons::AddonManager;
using varnica::addons::AddonStatus;
using varnica::addons::OpResult;

http::Response done(std::string_view status, std::string_view id) {
  return http::json_response({{"status", status}, {"addon_id", id}});
}

AppError not_found(std::string_view id) {
  return AppError::not_found(fmt::format("Addon '{}' not found", id));
}

// The optional body of install and update: none without a Content-Type; otherwise a JSON
// object with the boolean `accepted_license`. Only the managed bundle's installer reads it.
http::Read<bool> accepted_license(const http::Request& request) {
  // Without the header the body is not looked at and the answer is false, which the managed
  // installer treats as a refusal. With it, a body that cannot be read as the expected JSON ends
  // the request with that error.
  if (!request.headers.contains("content-type")) return false;
  const auto fields = VARNICA_TRY(http::JsonFields::from(request));
  return fields.boolean("accepted_license");
}

// Runs one blocking step of a change; its failure, or an exception out of it, as AppError.
AppResult<void> run_job(const std::function<OpResult()>& job, std::string_view failure) {
  // Failures come back as a value instead of leaving the handler, so finish_change still runs and
  // can restart a sidecar that was stopped for the job. The prefix and the job's own text are
  // joined: "Failed to install addon 'x': " and "no space" give "Failed to install addon 'x': no
  // space".
  try {
    if (auto r = job(); !r) return AppError::internal(fmt::format("{}{}", failure, r.error()));
    return {};
  } catch (const std::exception& e) {
    return AppError::internal(std::string("Task join error: ") + e.what());
  }
}

// Marks the add-on "repairing" and takes its sidecar down when it ran (or when `always_stop`);
// answers whether it ran. A failed stop is recorded as the add-on's error.
AppResult<bool> begin_change(AddonManager& manager, std::string_view id, bool always_stop) {
  // If this first step fails, nothing has been stopped yet, so the handler can return without
  // restoring anything.
  const auto began = varnica::addons::begin_addon_repair(manager, id);
  if (!began) return AppError::internal(began.error());
  if (*began || always_stop) {
    if (auto stopped = manager.stop_addon(id, true); !stopped) {
      // The add-on was already marked as repairing, so the status has to be replaced here; the
      // caller returns on this error and never reaches finish_change.
      manager.set_addon_status(id, AddonStatus::failed(stopped.error()));
      return AppError::internal(stopped.error());
    }
  }
  // Reports the state from before the stop. With always_stop set, an idle add-on is stopped too
  // but the answer is still false.
  return *began;
}

// Ends an install or update: a sidecar that ran before is started again, and a failure is
// recorded as the add-on's status when `record_error`.
AppResult<http::Response> finish_change(AddonManager& manager, std::string_view id,
                                        bool record_error, bool was_running,
                                        const AppResult<void>& outcome, std::string_view answer) {
  // Even after a successful job the answer is an error when the sidecar does not come back,
  // because a running add-on would otherwise be reported as installed or updated while it is down.
  if (outcome) {
    if (was_running) {
      if (auto started = manager.start_sidecar(id); !started) {
        return AppError::internal(started.error());
      }
    }
    return done(answer, id);
  }
  const AppError& failure = outcome.error();
  if (record_error) manager.set_addon_status(id, AddonStatus::failed(failure.text()));
  // A failed change also tries to bring the sidecar back. If that works, the caller still gets the
  // original failure; if not, both texts are joined, as in "Failed to repair addon 'x': no space;
  // restoring the running add-on also failed: timeout".
  if (was_running) {
    if (auto started = manager.start_sidecar(id); !started) {
      return AppError::internal(fmt::format("{}; restoring the running add-on also failed: {}",
                                            failure.text(), started.error()));
    }
  }
  return failure;
}

// Install and update of the managed bundle: the licence first, then its own installer, which
// takes the LADA permit itself.
AppResult<http::Response> run_lada_installer(const http::Request& request, AddonManager& manager,
                                             std::string_view answer, std::string_view failure) {
  namespace lada = varnica::addons::lada;
  // A missing body, or accepted_license given as false, stops here before the manager is called.
  if (!VARNICA_TRY(accepted_license(request))) {
    return AppError::bad_request(std::string(lada::kLicenseRefusal));
  }
  // Starts as an empty error only because the variable must exist before the try block. The
  // assignment replaces it, and the catch returns, so this value is never reported.
  Result<lada::LadaReadiness, std::string> outcome = std::string();
  try {
    outcome = manager.install_lada_addon(true, lada::kProbeTimeout);
  } catch (const std::exception& e) {
    return AppError::internal(std::string("Task join error: ") + e.what());
  }
  if (!outcome) return AppError::internal(fmt::format("{}{}", failure, outcome.error()));
  // Unlike done(), the answer also carries the readiness the installer returned, so the page needs
  // no separate probe request after an install.
  return http::json_response({{"status", answer},
                              {"addon_id", varnica::addons::kLada},
                              {"readiness", lada::serialize_lada_readiness(*outcome)}});
}

}  // namespace

AppResult<http::Response> list_addons(const http::Request&, app::AppState& state) {
  nlohmann::json records = nlohmann::json::array();
  // Records follow the order of the catalog, and each one is built anew from the manager on every
  // request.
  for (const auto& entry : varnica::addons::addon_catalog()) {
    records.push_back(varnica::addons::addon_info(*state.addons, entry));
  }
  return http::json_response({{"addons", std::move(records)}});
}

AppResult<http::Response> get_addon(const http::Request& request, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "addon_id"));
  const auto* entry = varnica::addons::find_catalog_entry(id);
  if (!entry) return not_found(id);
  auto record = varnica::addons::addon_info(*state.addons, *entry);
  // An add-on for which the manager holds no status is answered with a default AddonStatus, so the
  // "status" field is present for each catalog entry.
  const auto status = state.addons->status_of(id).value_or(AddonStatus{});
  return http::json_response(
      {{"addon", std::move(record)}, {"status", varnica::addons::status_json(status)}});
}

AppResult<http::Response> start_addon_handler(const http::Request& request, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "addon_id"));
  // The catalog is not consulted here: whatever start_sidecar reports, for an unknown id as well,
  // is answered as an internal error.
  if (auto r = state.addons->start_sidecar(id); !r) {
    return AppError::internal(fmt::format("Failed to start addon '{}': {}", id, r.error()));
  }
  return done("started", id);
}

AppResult<http::Response> stop_addon_handler(const http::Request& request, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "addon_id"));
  if (auto r = state.addons->stop_addon(id, false); !r) {
    return AppError::internal(fmt::format("Failed to stop addon '{}': {}", id, r.error()));
  }
  return done("stopped", id);
}

AppResult<http::Response> install_addon_handler(const http::Request& request,
                                                app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "addon_id"));
  // Checked before the catalog lookup and begin_change, since the managed installer does its own
  // locking and must not be wrapped in the sidecar steps. For other add-ons the licence value is
  // read and dropped, so only a malformed body has an effect.
  if (id == varnica::addons::kLada) {
    return run_lada_installer(request, *state.addons, "installed",
                              "Failed to install addon 'lada': ");
  }
  (void)VARNICA_TRY(accepted_license(request));
  const auto* entry = varnica::addons::find_catalog_entry(id);
  if (!entry) return not_found(id);
  AddonManager& manager = *state.addons;
  // Built-in add-ons run nothing, so their install needs no guard.
  const bool guarded = varnica::addons::requires_start(*entry);
  // For an unguarded add-on the && stops before begin_change, so nothing is marked or stopped,
  // was_running is false, and finish_change neither restarts a sidecar nor records an error.
  const bool was_running = guarded && VARNICA_TRY(begin_change(manager, id, false));
  // The lambda may capture locals by reference because run_job calls it before returning.
  const auto outcome = run_job([&] { return varnica::addons::install_addon(manager, id); },
                               fmt::format("Failed to install addon '{}': ", id));
  return finish_change(manager, id, guarded, was_running, outcome, "installed");
}

AppResult<http::Response> update_addon(const http::Request& request, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "addon_id"));
  if (id == varnica::addons::kLada) {
    return run_lada_installer(request, *state.addons, "updated", "Failed to repair addon 'lada': ");
  }
  (void)VARNICA_TRY(accepted_license(request));
  AddonManager& manager = *state.addons;
  // Every add-on that gets here goes through begin_change, with no exception for built-in ones,
  // and so finish_change is told to record a failure in each case.
  const bool was_running = VARNICA_TRY(begin_change(manager, id, false));
  const auto outcome = run_job([&] { return varnica::addons::repair_addon(manager, id); },
                               fmt::format("Failed to repair addon '{}': ", id));
  return finish_change(manager, id, true, was_running, outcome, "updated");
}

AppResult<http::Response> uninstall_addon(const http::Request& request, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "addon_id"));
  const auto* entry = varnica::addons::find_catalog_entry(id);
  if (!entry) return not_found(id);
  AddonManager& manager = *state.addons;
  // A LADA installation or probe under way ends before anything of it is removed.
  std::unique_lock<std::mutex> lada_permit;
  // The lock is declared at function level so that it is held until the handler returns, through
  // the stop and the removal. For other add-ons it stays empty and locks nothing.
  if (id == varnica::addons::kLada) lada_permit = manager.wait_for_lada_permit();
  (void)VARNICA_TRY(begin_change(manager, id, varnica::addons::requires_start(*entry)));
  AppResult<void> outcome;
  try {
    // An exception is turned into the same kind of outcome as a returned error, so both reach the
    // status update below and the add-on is not left marked as repairing.
    outcome = varnica::addons::remove_addon_files(manager, id);
  } catch (const std::exception& e) {
    outcome = AppError::internal(std::string("Task join error: ") + e.what());
  }
  if (!outcome) {
    manager.set_addon_status(id, AddonStatus::failed(outcome.error().text()));
    return outcome.error();
  }
  return done("uninstalled", id);
}

AppResult<http::Response> probe_addon_handler(const http::Request& request, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "addon_id"));
  // The check comes first because probe_lada_addon takes no id and would otherwise answer for the
  // wrong add-on.
  if (id != varnica::addons::kLada) {
    return AppError::bad_request(
        fmt::format("Addon '{}' does not expose a managed runtime probe", id));
  }
  const auto readiness = state.addons->probe_lada_addon(varnica::addons::lada::kProbeTimeout);
  return http::json_response(
      {{"readiness", varnica::addons::lada::serialize_lada_readiness(readiness)}});
}

AppResult<http::Response> cancel_addon_install(const http::Request& request, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(request, "addon_id"));
  if (id != varnica::addons::kLada) {
    return AppError::bad_request(
        fmt::format("Addon '{}' does not expose a cancellable managed installer", id));
  }
  // A true result means only that the request to stop was accepted, hence "cancelling". The
  // install request still waiting in run_lada_installer gives its own answer.
  if (!state.addons->cancel_lada_install()) {
    return AppError::bad_request("No LADA installation is in progress");
  }
  return done("cancelling", id);
}

// Plain reads are GET; whatever starts work, the probe included, is POST. Each wrapped handler is
// given the same shared state.
void register_addon_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  router.get("/api/addons", with_state(state, list_addons));
  router.get("/api/addons/{addon_id}", with_state(state, get_addon));
  router.post("/api/addons/{addon_id}/start", with_state(state, start_addon_handler));
  router.post("/api/addons/{addon_id}/stop", with_state(state, stop_addon_handler));
  router.post("/api/addons/{addon_id}/install", with_state(state, install_addon_handler));
  router.post("/api/addons/{addon_id}/install/cancel", with_state(state, cancel_addon_install));
  router.post("/api/addons/{addon_id}/update", with_state(state, update_addon));
  router.post("/api/addons/{addon_id}/uninstall", with_state(state, uninstall_addon));
  router.post("/api/addons/{addon_id}/probe", with_state(state, probe_addon_handler));
}

}  // namespace varnica::routes::addons
