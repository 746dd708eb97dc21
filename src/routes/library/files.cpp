// POST /api/library/import-file and POST /api/library/file-missing: one file of the primary
// library, named by its full path.
#include "app/state.hpp"
#include "core/client_path.hpp"
#include "db/counts.hpp"
#include "http/readers.hpp"
#include "routes/library/routes.hpp"
#include "services/file_tracker.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/metadata_queueing.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::library {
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

// True when `file`, with every link resolved (as far as it exists), is `folder` or lies
// inside it.
bool lies_under(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return false;
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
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
  std::optional<std::string> folder;
  {
    auto conn = VARNICA_TRY(library.pool->get());
    folder = VARNICA_TRY(conn->query_value<std::string>(
        "SELECT path FROM watch_directories WHERE id = ?1", *directory_id));
  }
  const auto folder_path = folder ? path_from_client(*folder) : std::nullopt;
  if (!folder_path || !lies_under(*path, *folder_path)) {
    return AppError::bad_request(std::string(kOutsideWatchedDirectory));
  }

  const auto outcome = VARNICA_TRY(services::importer::import_file(
      state.events->library, library, file_path, *directory_id, /*fast_import=*/false));
  services::task_queue::queue_imported_metadata(library, state.task_queue_control->wake, library,
                                                outcome, file_path);
  return http::json_response(outcome_json(outcome));
}

AppResult<http::Response> report_file_missing(const http::Request& request,
                                              app::AppState& state) {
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

  db::Library& library = *state.libraries.primary();
  for (std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    auto count = (*conn)->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM image_files WHERE original_path = ?1", file_path);
    if (!count || !*count || **count <= 0) continue;
    VARNICA_TRY_VOID(services::remove_file_reference(library, file_path, id));
    return http::json_response({{"marked_missing", true}});
  }
  return http::json_response(not_found);
}

}  // namespace varnica::routes::library
