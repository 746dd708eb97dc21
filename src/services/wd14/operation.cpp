/*
 * Carries one request from its checks to a sorted list of results, one for each sidecar group.
 * Refusals of the request itself come before the lock is taken, and resolution must succeed before
 * any group is processed. From then on a group's failure becomes its own result and the loop goes
 * on to the next.
 */
#include "services/wd14/operation.hpp"

#include "services/wd14/export.hpp"
#include "services/wd14/sidecar_files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varnica::services::wd14 {
namespace {

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

}  // namespace

AppResult<Wd14Summary> run_wd14_operation(const db::LibraryRegistry& registry,
                                          const Wd14Request& request, Wd14Operation operation,
                                          const CaseProbe& case_probe) {
  const std::size_t n = request.directories.size();
  if (n == 0) return AppError::bad_request("Select at least one registered directory");
  if (n > kMaxSelections) {
    return AppError::bad_request(
        fmt::format("At most {} directories may be processed at once", kMaxSelections));
  }
  if (request.overwrite && operation != Wd14Operation::Export) {
    return AppError::bad_request("overwrite is only valid for export");
  }
  // Held until the function returns, so resolution and the work on the groups happen under the
  // same lock.
  PoisonGuard guard(wd14_operation_lock());
  if (guard.poisoned()) return AppError::internal("WD14 operation lock is poisoned");

  // Keeps the first of equal selections in request order: A, B, A becomes A, B and counts as two
  // directories. The limit above still counts the repeats.
  std::vector<DirectorySelection> distinct;
  for (const auto& s : request.directories) {
    if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
  }
  const SidecarResolution resolution =
      VARNICA_TRY(resolve_wd14_candidates(registry, distinct, case_probe));

  Wd14Summary out;
  out.operation = operation;
  out.summary.directories = distinct.size();
  out.summary.media_candidates = resolution.media_candidates;
  // One variable for the whole run, passed to each import or absorb; exports do not use it.
  std::uint64_t budget = kQueryOperationBudget;
  for (const auto& [key, group] : resolution.groups) {
    SidecarResult result;
    // Resolution errors settle the group here, so neither its sidecar nor its tags are touched.
    if (!group.errors.empty()) {
      result = result_for(group, SidecarStatus::FailedValidation, joined(group.errors));
    } else if (operation == Wd14Operation::Export) {
      result = export_sidecar_group(registry, group, request.overwrite);
    } else {
      result = import_sidecar(
          registry, group,
          operation == Wd14Operation::Absorb ? ImportMode::Absorb : ImportMode::Import, budget);
    }
    // Counting must come before the move, which leaves `result` without dependable contents.
    count_result(out.summary, result);
    out.results.push_back(std::move(result));
  }
  sort_results(out.results);
  return out;
}

}  // namespace varnica::services::wd14
