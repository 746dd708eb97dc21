// POST /api/library/import-file and POST /api/library/file-missing: one file of the primary
// library, named by its full path.
#include "app/state.hpp"
#include "core/client_path.hpp"
#include "http/readers.hpp"
#include "routes/primary_library/routes.hpp"
#include "services/file_tracker.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/metadata_queueing.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::primary_library {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideWatchedDirectory = "File is outside the watched directory";
constexpr std::string_view kFileNotFound = "File not found";

nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json outcome_json(const services::importer::ImportOutcome& o) {
  return {{"status", services::importer::import_status_text(o.status)},
          {"image_id", o.image_id ? nlohmann::json(*o.image_id) : nlohmann::json(nullptr)},
          {"directory_id", o.directory_id},
          {"filename", opt(o.filename)},
          {"message", opt(o.message)}};
}

}  // namespace

AppResult<http::Response> import_one_file(const http::Request& request, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto file_path = VARNICA_TRY(body.text("file_path"));
  const auto directory_id = VARNICA_TRY(body.optional_i64("watch_directory_id"));
  if (!directory_id) return AppError::bad_request("watch_directory_id required");

  const auto path = path_from_client(file_path);
  if (!path) {
    services::importer::ImportOutcome none;
    none.directory_id = *directory_id;
    none.message = std::string(kFileNotFound);
    return http::json_response(outcome_json(none));
  }

  // The import records the file wherever it lies, so only a file inside the directory's own
  // folder may be named: anything else would put foreign files into the library.
  db::Library& library = *state.libraries.primary();
  if (!VARNICA_TRY(services::lies_in_watched_directory(library, *directory_id, *path))) {
    return AppError::bad_request(std::string(kOutsideWatchedDirectory));
  }

  const auto outcome = VARNICA_TRY(services::importer::import_file(
      state.events->library, library, file_path, *directory_id, /*fast_import=*/false));
  services::task_queue::queue_imported_metadata(library, state.task_queue_control->wake, library,
                                                outcome, file_path);
  return http::json_response(outcome_json(outcome));
}

AppResult<http::Response> report_file_missing(const http::Request& request, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto file_path = VARNICA_TRY(body.text("file_path"));
  const nlohmann::json not_found = {{"marked_missing", false},
                                    {"message", "File not found in any directory"}};
  const auto path = path_from_client(file_path);
  if (!path) return http::json_response(not_found);

  // A report is only believed when the file is really gone: a mistaken or hostile report must
  // not make the library forget a file that is still there.
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    return http::json_response({{"marked_missing", false}, {"message", "File still exists"}});
  }

  if (VARNICA_TRY(services::forget_missing_file(*state.libraries.primary(), file_path))) {
    return http::json_response({{"marked_missing", true}});
  }
  return http::json_response(not_found);
}

}  // namespace varnica::routes::primary_library
