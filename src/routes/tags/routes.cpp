/*
 * Turns HTTP requests about tags into calls on the tag catalog. A handler first reads its path and
 * query values and stops at the first one that is refused, then passes the state's libraries and
 * those values to one catalog function. `answer` makes the response from the result, so an error
 * from the catalog goes to the client as it is.
 */
#include "routes/tags/routes.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "services/tags/catalog.hpp"

namespace varnica::routes::tags {
namespace {

namespace catalog = services::tags;

// The family mode flag is loaded for each request, so locking or unlocking takes effect on the
// next call without rebuilding the routes.
services::Viewer viewer_of(const http::Request& request, const app::AppState& state) {
  return services::Viewer::of(request.peer_ip, state.family_mode_locked.load());
}

AppResult<http::Response> answer(AppResult<nlohmann::json> result) {
  if (!result) return result.error();
  return http::json_response(*result);
}

AppResult<http::Response> list(const http::Request& request, app::AppState& state) {
  const http::QueryReader reader(request);
  // Absent parameters stay empty in the query object; no default page, size or order is filled in
  // here.
  catalog::TagListQuery q;
  q.q = VARNICA_TRY(reader.optional_text("q"));
  q.category = VARNICA_TRY(reader.optional_text("category"));
  q.page = VARNICA_TRY(reader.optional_i64("page"));
  q.per_page = VARNICA_TRY(reader.optional_i64("per_page"));
  q.sort = VARNICA_TRY(reader.optional_text("sort"));
  q.library_id = VARNICA_TRY(reader.optional_text("library_id"));
  return answer(catalog::list_tags(state.libraries, viewer_of(request, state), q));
}

AppResult<http::Response> autocomplete(const http::Request& request, app::AppState& state) {
  const http::QueryReader reader(request);
  const auto q = VARNICA_TRY(reader.text("q"));
  const auto limit = VARNICA_TRY(reader.optional_i64("limit"));
  const auto library_id = VARNICA_TRY(reader.optional_text("library_id"));
  return answer(catalog::autocomplete_tags(state.libraries, viewer_of(request, state), q, limit, library_id));
}

AppResult<http::Response> stats(const http::Request& request, app::AppState& state) {
  const auto library_id = VARNICA_TRY(http::QueryReader(request).optional_text("library_id"));
  return answer(catalog::tag_stats(state.libraries, library_id));
}

AppResult<http::Response> detail(const http::Request& request, app::AppState& state) {
  const auto name = VARNICA_TRY(http::path_text(request, "tag_name"));
  const auto library_id = VARNICA_TRY(http::QueryReader(request).optional_text("library_id"));
  return answer(catalog::tag_detail(state.libraries, library_id, name));
}

AppResult<http::Response> change_category(const http::Request& request, app::AppState& state) {
  const auto name = VARNICA_TRY(http::path_text(request, "tag_name"));
  const http::QueryReader reader(request);
  // The new category is a required query parameter although this is a PATCH; the request body is
  // not read.
  const auto category = VARNICA_TRY(reader.text("category"));
  const auto library_id = VARNICA_TRY(reader.optional_text("library_id"));
  return answer(catalog::set_tag_category(state.libraries, library_id, name, category));
}

}  // namespace

http::Router tag_routes(std::shared_ptr<app::AppState> state) {
  http::Router r;
  r.get("/", [state](const http::Request& q) { return list(q, *state); });
  // A GET of /autocomplete also fits the /{tag_name} pattern below, so a further one-word path
  // added here shares its space with tag names.
  r.get("/autocomplete", [state](const http::Request& q) { return autocomplete(q, *state); });
  r.get("/stats/overview", [state](const http::Request& q) { return stats(q, *state); });
  r.get("/{tag_name}", [state](const http::Request& q) { return detail(q, *state); });
  r.patch("/{tag_name}/category", [state](const http::Request& q) { return change_category(q, *state); });
  return r;
}

}  // namespace varnica::routes::tags
