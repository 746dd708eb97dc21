/*
 * Turns the outcome of a tag-file run into its answer: enum values become words, a group becomes a
 * result, and results are counted, ordered and written as JSON. count_result adds one result to
 * the totals, sort_results orders a list, and summary_json nests both in one object. Three
 * switches here read SidecarStatus (name, rank, counters), so a new status needs a place in each.
 * Apart from the one static lock, nothing here keeps state between calls.
 */
#include "services/wd14/records.hpp"

#include "core/utf8.hpp"

#include <algorithm>

namespace varnica::services::wd14 {

std::string_view operation_name(Wd14Operation operation) {
  switch (operation) {
    case Wd14Operation::Import:
      return "import";
    case Wd14Operation::Absorb:
      return "absorb";
    case Wd14Operation::Export:
      return "export";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer; it keeps the
  // function from running off its end.
  return "import";
}

std::string_view status_name(SidecarStatus status) {
  switch (status) {
    case SidecarStatus::Imported:
      return "imported";
    case SidecarStatus::Absorbed:
      return "absorbed";
    case SidecarStatus::Exported:
      return "exported";
    case SidecarStatus::SkippedMissing:
      return "skipped_missing";
    case SidecarStatus::SkippedExists:
      return "skipped_exists";
    case SidecarStatus::ImportedNotRemoved:
      return "imported_not_removed";
    case SidecarStatus::FailedValidation:
      return "failed_validation";
    case SidecarStatus::FailedRead:
      return "failed_read";
    case SidecarStatus::FailedDatabase:
      return "failed_database";
    case SidecarStatus::FailedWrite:
      return "failed_write";
    case SidecarStatus::ConflictingMediaStem:
      return "conflicting_media_stem";
  }
  // Same guard as in operation_name; the word is that of SidecarResult's default status.
  return "failed_validation";
}

int status_sort_rank(SidecarStatus status) {
  switch (status) {
    case SidecarStatus::Imported:
    case SidecarStatus::Absorbed:
    case SidecarStatus::Exported:
      return 2;
    case SidecarStatus::SkippedMissing:
    case SidecarStatus::SkippedExists:
      return 1;
    // Takes in the failures and ImportedNotRemoved; a status added to the enum without a case here
    // would sort among the failures.
    default:
      return 0;
  }
}

SidecarResult result_for(const SidecarGroup& group, SidecarStatus status,
                         std::optional<std::string> error) {
  SidecarResult r;
  r.sidecar_path = path_text(group.sidecar_path);
  r.targets = group.targets;
  r.status = status;
  r.error = std::move(error);
  return r;
}

nlohmann::ordered_json result_json(const SidecarResult& result) {
  nlohmann::ordered_json targets = nlohmann::ordered_json::array();
  for (const auto& t : result.targets) {
    targets.push_back({{"library_id", t.library_id},
                       {"directory_id", t.directory_id},
                       {"image_id", t.image_id},
                       {"media_path", t.media_path}});
  }
  // ordered_json keeps the keys in the order written here, so moving a line changes the answer.
  // The error key is present either way, as null when the result has none.
  return {
      {"sidecar_path", result.sidecar_path},
      {"targets", std::move(targets)},
      {"status", status_name(result.status)},
      {"tags_parsed", result.tags_parsed},
      {"tags_added", result.tags_added},
      {"error", result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json()}};
}

void sort_results(std::vector<SidecarResult>& results) {
  // std::string compares as unsigned bytes, a proper prefix first.
  std::stable_sort(results.begin(), results.end(),
                   [](const SidecarResult& a, const SidecarResult& b) {
                     const int ra = status_sort_rank(a.status);
                     const int rb = status_sort_rank(b.status);
                     // Rank decides before the path: a failed b.txt (0) comes ahead of a skipped
                     // a.txt (1), and paths are compared only at equal rank.
                     if (ra != rb) return ra < rb;
                     return a.sidecar_path < b.sidecar_path;
                   });
}

void count_result(Wd14Counters& c, const SidecarResult& r) {
  // Added whatever the status, because a failed import may have committed rows before it stopped:
  // a FailedDatabase result with tags_added 7 raises that total by 7, and found and failed by one
  // each.
  c.tags_parsed += r.tags_parsed;
  c.tags_added += r.tags_added;
  switch (r.status) {
    case SidecarStatus::Imported:
      ++c.sidecars_found, ++c.sidecars_succeeded;
      break;
    case SidecarStatus::Absorbed:
      ++c.sidecars_found, ++c.sidecars_succeeded, ++c.sidecars_removed;
      break;
    case SidecarStatus::Exported:
      ++c.sidecars_succeeded, ++c.sidecars_written;
      break;
    case SidecarStatus::SkippedMissing:
      ++c.sidecars_skipped;
      break;
    case SidecarStatus::SkippedExists:
      ++c.sidecars_found, ++c.sidecars_skipped;
      break;
    // ImportedNotRemoved counts as failed and not as removed, although its tags were imported and
    // their counts were added above.
    case SidecarStatus::ImportedNotRemoved:
    case SidecarStatus::FailedRead:
    case SidecarStatus::FailedDatabase:
      ++c.sidecars_found, ++c.sidecars_failed;
      break;
    case SidecarStatus::FailedValidation:
    case SidecarStatus::FailedWrite:
    case SidecarStatus::ConflictingMediaStem:
      ++c.sidecars_failed;
      break;
  }
}

nlohmann::ordered_json summary_json(const Wd14Summary& s) {
  // The directories and media_candidates counters have to be filled by the caller; count_result
  // does not touch them.
  const Wd14Counters& c = s.summary;
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& r : s.results) results.push_back(result_json(r));
  return {{"operation", operation_name(s.operation)},
          {"summary",
           {{"directories", c.directories},
            {"media_candidates", c.media_candidates},
            {"sidecars_found", c.sidecars_found},
            {"sidecars_succeeded", c.sidecars_succeeded},
            {"sidecars_skipped", c.sidecars_skipped},
            {"sidecars_failed", c.sidecars_failed},
            {"tags_parsed", c.tags_parsed},
            {"tags_added", c.tags_added},
            {"sidecars_written", c.sidecars_written},
            {"sidecars_removed", c.sidecars_removed}}},
          {"results", std::move(results)}};
}

PoisonableMutex& wd14_operation_lock() {
  // Built on the first call, which the language makes thread-safe; each caller gets the same
  // object.
  static PoisonableMutex lock;
  return lock;
}

}  // namespace varnica::services::wd14
