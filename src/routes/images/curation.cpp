#include "routes/images/curation.hpp"

#include "app/state.hpp"
#include "core/client_path.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/file_ops.hpp"
#include "routes/images/lookup.hpp"
#include "services/directory_watcher/expected_changes.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using services::directory_watcher::expected_changes;

constexpr std::string_view kInvalidDumpster = "Invalid dumpster path";

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

bool occupied(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

struct Move {
  fs::path from;
  fs::path to;
  std::int64_t row_id = 0;
};

void move_back(std::vector<const Move*>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    (void)move_media_file((*it)->to, (*it)->from);  // a failed move back is not reported
  }
  moved.clear();
}

// Moves the files in order; on a failure puts back those already moved, last first.
AppResult<void> move_all(const std::vector<Move>& plan, std::vector<const Move*>& moved) {
  for (const Move& m : plan) {
    if (auto done = move_media_file(m.from, m.to); !done) {
      move_back(moved);
      return done.error();
    }
    moved.push_back(&m);
  }
  return {};
}

// Runs the row updates in one deferred transaction; on failure rolls back and moves the files
// back.
template <class Update>
AppResult<void> record_moves(db::Connection& conn, std::vector<const Move*>& moved,
                             Update update) {
  auto fail = [&](const Error& e) -> AppResult<void> {
    (void)conn.exec("ROLLBACK");
    move_back(moved);
    return AppError(e);
  };
  if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return fail(begun.error());
  for (const Move* m : moved) {
    if (auto r = update(*m); !r) return fail(r.error());
  }
  if (auto committed = conn.exec("COMMIT"); !committed) return fail(committed.error());
  return {};
}

std::vector<std::string> paths_of(const std::vector<Move>& plan) {
  std::vector<std::string> paths;
  for (const Move& m : plan) {
    paths.push_back(path_text(m.from));
    paths.push_back(path_text(m.to));
  }
  return paths;
}

// A client's dumpster folder: absolute, already normal and outside the data directory, so
// a request cannot scatter media files into the program's own folders.
AppResult<std::optional<fs::path>> read_dumpster(const std::optional<std::string>& text,
                                                 app::AppState& state) {
  if (!text || trim_unicode_space(*text).empty()) return std::optional<fs::path>();
  auto path = path_from_client(*text);
  if (!path || !path->is_absolute() || path->lexically_normal() != *path) {
    return AppError::bad_request(std::string(kInvalidDumpster));
  }
  for (const auto& part : *path) {
    if (part == "..") return AppError::bad_request(std::string(kInvalidDumpster));
  }
  std::error_code ec;
  const fs::path data = fs::weakly_canonical(state.data_dir(), ec);
  const fs::path target = fs::weakly_canonical(*path, ec);
  auto [d, t] = std::mismatch(data.begin(), data.end(), target.begin(), target.end());
  if (d == data.end()) return AppError::bad_request(std::string(kInvalidDumpster));
  return std::optional<fs::path>(*path);
}

struct CurationBody {
  std::optional<std::string> library_id;
  std::int64_t directory_id = 0;
  std::optional<std::string> dumpster_path;
};

http::Read<CurationBody> read_body(const http::Request& request, bool with_dumpster) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  CurationBody body;
  auto library_id = fields->optional_text("library_id");
  if (!library_id) return library_id.error();
  auto directory_id = fields->i64("directory_id");
  if (!directory_id) return directory_id.error();
  body.library_id = std::move(*library_id);
  body.directory_id = *directory_id;
  if (with_dumpster) {
    auto dumpster = fields->optional_text("dumpster_path");
    if (!dumpster) return dumpster.error();
    body.dumpster_path = std::move(*dumpster);
  }
  return body;
}

}  // namespace

AppResult<void> move_media_file(const fs::path& from, const fs::path& to) {
  const AppError refusal = AppError::bad_request("Refusing to overwrite existing file: " + path_text(to));
  if (occupied(to)) return refusal;
  if (to.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return AppError::internal("Failed to create dumpster directory: " + ec.message());
  }
  auto moved = platform::move_file_no_replace(from, to);
  if (moved) return {};
  switch (moved.error().kind) {
    case platform::MoveFailure::TargetExists:
      return refusal;
    case platform::MoveFailure::SourceNotRemoved:
      return AppError::internal("Failed to remove original media: " + moved.error().message);
    case platform::MoveFailure::CopyFailed:
      break;
  }
  return AppError::internal("Failed to copy media to dumpster: " + moved.error().message);
}

AppResult<fs::path> dumpster_target_path(const fs::path& file, const fs::path& watched_folder,
                                         const std::optional<fs::path>& dumpster,
                                         const std::string& library_uuid,
                                         std::int64_t directory_id) {
  const AppError invalid = AppError::bad_request("Invalid source path");
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") return invalid;
  fs::path relative = name;
  auto [w, f] = std::mismatch(watched_folder.begin(), watched_folder.end(), file.begin(), file.end());
  if (w == watched_folder.end() && f != file.end()) {
    relative.clear();
    for (; f != file.end(); ++f) {
      if (*f == "..") return invalid;  // would climb out of the dumpster
      relative /= *f;
    }
  }
  if (!dumpster) return watched_folder / "dumpster" / relative;
  return *dumpster / library_uuid / std::to_string(directory_id) / relative;
}

AppResult<http::Response> curation_discard(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto body = read_body(request, true);
  if (!body) return body.error();
  const auto library = VARNICA_TRY(resolve_library(state, body->library_id));
  const auto dumpster = VARNICA_TRY(read_dumpster(body->dumpster_path, state));
  const AppError no_directory = AppError::not_found("Watch directory not found");
  VARNICA_TRY_VOID(require_visible_directory(state, *library, request.peer_ip, body->directory_id,
                                             no_directory));
  std::string folder;
  {
    auto main = VARNICA_TRY(library->pool->get());
    auto path = main->query_value<std::string>("SELECT path FROM watch_directories WHERE id = ?1",
                                               body->directory_id);
    if (!path || !*path) return no_directory;
    folder = **path;
  }
  auto conn = VARNICA_TRY(open_directory_db(*library, body->directory_id, no_directory));
  std::vector<Move> plan;
  {
    auto st = VARNICA_TRY(conn->prepare(
        "SELECT id, original_path FROM image_files WHERE image_id = ?1 AND "
        "curation_discarded_at IS NULL"));
    st.bind(1, *image_id);
    while (VARNICA_TRY(st.step())) {
      if (st.column_type(1) != SQLITE_TEXT) return AppError(Error::database("original_path is not text"));
      const fs::path from = st.get_text(1);
      const fs::path to = VARNICA_TRY(
          dumpster_target_path(from, folder, dumpster, library->uuid, body->directory_id));
      plan.push_back({from, to, st.get_int64(0)});
    }
  }
  if (plan.empty()) return AppError::not_found("Image file not found or already discarded");

  const auto guard = expected_changes().expect(paths_of(plan));
  std::vector<const Move*> moved;
  VARNICA_TRY_VOID(move_all(plan, moved));
  VARNICA_TRY_VOID(record_moves(*conn, moved, [&](const Move& m) {
    return conn->execute(
        "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, "
        "curation_discarded_at = datetime('now') WHERE id = ?3",
        path_text(m.to), path_text(m.from), m.row_id);
  }));
  return http::json_response(
      {{"discarded", true}, {"image_id", *image_id}, {"moved_files", plan.size()}});
}

AppResult<http::Response> curation_restore(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto body = read_body(request, false);
  if (!body) return body.error();
  const auto library = VARNICA_TRY(resolve_library(state, body->library_id));
  const AppError none = AppError::not_found("Discarded image file not found");
  VARNICA_TRY_VOID(
      require_visible_directory(state, *library, request.peer_ip, body->directory_id, none));
  auto conn = VARNICA_TRY(open_directory_db(*library, body->directory_id, none));
  std::vector<Move> plan;
  {
    auto st = VARNICA_TRY(conn->prepare(
        "SELECT id, original_path, curation_original_path FROM image_files WHERE image_id = ?1 "
        "AND curation_discarded_at IS NOT NULL"));
    st.bind(1, *image_id);
    while (VARNICA_TRY(st.step())) {
      if (st.column_type(1) != SQLITE_TEXT || st.column_type(2) != SQLITE_TEXT) {
        return AppError(Error::database("a discarded file row has no former path"));
      }
      plan.push_back({st.get_text(1), st.get_text(2), st.get_int64(0)});
    }
  }
  if (plan.empty()) return none;
  for (const Move& m : plan) {
    if (occupied(m.to)) {
      return AppError::bad_request("Cannot restore because the original path already exists: " +
                                   path_text(m.to));
    }
  }
  const auto guard = expected_changes().expect(paths_of(plan));
  std::vector<const Move*> moved;
  VARNICA_TRY_VOID(move_all(plan, moved));
  VARNICA_TRY_VOID(record_moves(*conn, moved, [&](const Move& m) {
    return conn->execute(
        "UPDATE image_files SET original_path = ?1, curation_original_path = NULL, "
        "curation_discarded_at = NULL WHERE id = ?2",
        path_text(m.to), m.row_id);
  }));
  return http::json_response(
      {{"image_id", *image_id}, {"restored", true}, {"restored_files", plan.size()}});
}

}  // namespace varnica::routes::images
