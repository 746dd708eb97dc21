#include "routes/collections/routes.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "services/collections/store.hpp"

namespace varnica::routes::collections {
using namespace services::collections;

namespace {

using nlohmann::json;

AppResult<http::Response> answer(AppResult<json> result) {
  if (!result) return result.error();
  return http::json_response(*result);
}

db::Library& primary(const app::AppState& state) {
  return *state.libraries.primary();
}

services::Viewer viewer_of(const http::Request& request, const app::AppState& state) {
  return services::Viewer::of(request.peer_ip, state.family_mode_locked.load());
}

// `image_ids` of the body: an array of signed 64-bit integers.
http::Read<std::vector<std::int64_t>> read_image_ids(const http::Request& request) {
  auto body = http::JsonFields::from(request);
  if (!body) return body.error();
  auto value = body->value("image_ids");
  if (!value) return value.error();
  if (!value->is_array())
    return http::json_shape_refusal("image_ids: invalid type: expected a sequence");
  std::vector<std::int64_t> ids;
  for (const json& v : *value) {
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
      return http::json_shape_refusal("image_ids: invalid type: expected i64");
    ids.push_back(v.get<std::int64_t>());
  }
  return ids;
}

AppResult<http::Response> create(const http::Request& request, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto name = VARNICA_TRY(body.text("name"));
  const auto description = VARNICA_TRY(body.optional_text("description"));
  return answer(create_collection(primary(state), name, description));
}

AppResult<http::Response> read(const http::Request& request, app::AppState& state) {
  const auto id = VARNICA_TRY(http::path_i64(request, "collection_id"));
  const http::QueryReader reader(request);
  const auto page = VARNICA_TRY(reader.optional_i64("page"));
  const auto per_page = VARNICA_TRY(reader.optional_i64("per_page"));
  return answer(read_collection(primary(state), viewer_of(request, state), id, page, per_page));
}

AppResult<http::Response> update(const http::Request& request, app::AppState& state) {
  const auto id = VARNICA_TRY(http::path_i64(request, "collection_id"));
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  CollectionUpdate u;
  u.name = VARNICA_TRY(body.optional_text("name"));
  u.description = VARNICA_TRY(body.optional_text("description"));
  u.cover_image_id = VARNICA_TRY(body.optional_i64("cover_image_id"));
  return answer(update_collection(primary(state), id, u));
}

template <class F>
AppResult<http::Response> with_items(const http::Request& request, F&& f) {
  const auto id = VARNICA_TRY(http::path_i64(request, "collection_id"));
  const auto ids = VARNICA_TRY(read_image_ids(request));
  return answer(f(id, ids));
}

}  // namespace

http::Router collection_routes(std::shared_ptr<app::AppState> state) {
  http::Router r;
  r.get("/", [state](const http::Request& q) {
    return answer(list_collections(primary(*state), viewer_of(q, *state)));
  });
  r.post("/", [state](const http::Request& q) { return create(q, *state); });
  r.get("/{collection_id}", [state](const http::Request& q) { return read(q, *state); });
  r.patch("/{collection_id}", [state](const http::Request& q) { return update(q, *state); });
  r.del("/{collection_id}", [state](const http::Request& q) -> AppResult<http::Response> {
    const auto id = VARNICA_TRY(http::path_i64(q, "collection_id"));
    return answer(delete_collection(primary(*state), id));
  });
  r.post("/{collection_id}/items", [state](const http::Request& q) {
    return with_items(q, [&](std::int64_t id, const std::vector<std::int64_t>& ids) {
      return add_collection_items(primary(*state), id, ids);
    });
  });
  r.del("/{collection_id}/items", [state](const http::Request& q) {
    return with_items(q, [&](std::int64_t id, const std::vector<std::int64_t>& ids) {
      return remove_collection_items(primary(*state), id, ids);
    });
  });
  r.patch("/{collection_id}/items/reorder", [state](const http::Request& q) {
    return with_items(q, [&](std::int64_t id, const std::vector<std::int64_t>& ids) {
      return reorder_collection_items(primary(*state), id, ids);
    });
  });
  return r;
}

}  // namespace varnica::routes::collections
