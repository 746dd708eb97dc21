/*
 * Handles the HTTP side of image collections: a request's path, query and body are turned into
 * typed arguments, one store call runs, and its JSON or error becomes the response. Errors leave
 * early through VARNICA_TRY, so the store is reached only when the inputs it needs were read.
 * Bodies that name pictures go through read_items_body first; adding then resolves the selection
 * directly, while removing and reordering go through item_refs, which also carries the mark for
 * unresolved items. The handlers share the application state, which the router's closures keep
 * alive.
 */
#include "routes/collections/routes.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/images/lookup.hpp"
#include "services/collections/store.hpp"

namespace varnica::routes::collections {
using namespace services::collections;
namespace images = routes::images;

namespace {

using nlohmann::json;

// Ends the handlers: a store error is passed on unchanged, and a value becomes the JSON body.
AppResult<http::Response> answer(AppResult<json> result) {
  if (!result) return result.error();
  return http::json_response(*result);
}

db::Library& primary(const app::AppState& state) {
  return *state.libraries.primary();
}

using images::viewer_of;

// The body of the item routes: `items` of addresses or `image_ids` (an ambiguous bare id
// refuses the request), as the batch routes read them. For removing and reordering an entry
// of `items` may also be {"image_id": n, "unresolved": true}: the kept item of id n that names
// no single picture.
struct ItemsBody {
  images::BatchSelection selection;
  // Runs parallel to the selection's `items`, so the same index must mean the same entry in both.
  std::vector<bool> unresolved;  // per entry of `items`
};
// Reads the marks before the shared batch reader sees the body, because that reader works on plain
// addresses. With allow_unresolved false the marks are not looked at and the flags come out false.
http::Read<ItemsBody> read_items_body(const http::Request& request, bool allow_unresolved) {
  auto body = http::JsonFields::from(request);
  if (!body) return body.error();
  ItemsBody out;
  // A copy, because marked entries are edited below before the batch reader gets them.
  json object = body->object();
  if (allow_unresolved && object.contains("items") && object["items"].is_array()) {
    for (json& item : object["items"]) {
      // Only the JSON value true marks an entry; 1 or "true" leaves it an ordinary address.
      const bool kept =
          item.is_object() && item.contains("unresolved") && item["unresolved"] == json(true);
      out.unresolved.push_back(kept);
      // Overwrites a directory_id the client may have sent along with the mark.
      if (kept) item["directory_id"] = nullptr;  // read as an address, then marked
    }
  }
  auto selection = images::read_batch_selection(http::JsonFields(std::move(object)));
  if (!selection) return selection.error();
  out.selection = std::move(*selection);
  // Fills in false for entries the loop recorded nothing for, so item_refs can index the flags by
  // position.
  out.unresolved.resize(out.selection.size(), false);
  return out;
}

// Entries of `items` are paired with their flags as they stand, in body order, without a call to
// selection_refs. Bare `image_ids` have no flags and must first be turned into addresses by
// selection_refs, whose refusal ends the request.
AppResult<std::vector<ItemRef>> item_refs(app::AppState& state, const ItemsBody& body) {
  std::vector<ItemRef> out;
  if (body.selection.items) {
    for (std::size_t i = 0; i < body.selection.items->size(); ++i) {
      out.push_back(ItemRef{(*body.selection.items)[i], body.unresolved[i]});
    }
    return out;
  }
  for (auto& ref : VARNICA_TRY(images::selection_refs(state, body.selection))) {
    out.push_back(ItemRef{std::move(ref)});
  }
  return out;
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
  return answer(read_collection(state.libraries, viewer_of(request, state), id, page, per_page));
}

// Name, description and cover are each optional; what the body leaves out stays unset in
// CollectionUpdate.
AppResult<http::Response> update(const http::Request& request, app::AppState& state) {
  const auto id = VARNICA_TRY(http::path_i64(request, "collection_id"));
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  CollectionUpdate u;
  u.name = VARNICA_TRY(body.optional_text("name"));
  u.description = VARNICA_TRY(body.optional_text("description"));
  // The cover as an address (`cover`) or, for older callers, a bare `cover_image_id`.
  const auto cover_id = VARNICA_TRY(body.optional_i64("cover_image_id"));
  // A null `cover` counts as left out, so {"cover": null, "cover_image_id": 7} takes the bare id
  // 7, while a non-null `cover` beside that id is refused.
  if (body.object().contains("cover") && !body.object()["cover"].is_null()) {
    if (cover_id) return http::json_shape_refusal("give either `cover` or `cover_image_id`");
    u.cover = VARNICA_TRY(images::read_image_ref(body.object()["cover"]));
  } else if (cover_id) {
    // A bare id names no directory, so it is placed through the primary library before the update
    // starts.
    u.cover = VARNICA_TRY(services::images::place_bare_id(primary(state), *cover_id));
  }
  return answer(update_collection(state.libraries, viewer_of(request, state), id, u));
}

}  // namespace

// Each closure copies the shared pointer, so the state lives at least as long as the handlers.
// Paths are relative to where the router is nested.
http::Router collection_routes(std::shared_ptr<app::AppState> state) {
  http::Router r;
  r.get("/", [state](const http::Request& q) {
    return answer(list_collections(state->libraries, viewer_of(q, *state)));
  });
  r.post("/", [state](const http::Request& q) { return create(q, *state); });
  r.get("/{collection_id}", [state](const http::Request& q) { return read(q, *state); });
  r.patch("/{collection_id}", [state](const http::Request& q) { return update(q, *state); });
  r.del("/{collection_id}", [state](const http::Request& q) -> AppResult<http::Response> {
    const auto id = VARNICA_TRY(http::path_i64(q, "collection_id"));
    return answer(delete_collection(primary(*state), id));
  });
  r.post("/{collection_id}/items", [state](const http::Request& q) -> AppResult<http::Response> {
    const auto id = VARNICA_TRY(http::path_i64(q, "collection_id"));
    // Adding does not accept the unresolved mark: every entry has to pass through selection_refs
    // on the next line.
    const auto body = VARNICA_TRY(read_items_body(q, false));
    const auto refs = VARNICA_TRY(images::selection_refs(*state, body.selection));
    return answer(add_collection_items(state->libraries, viewer_of(q, *state), id, refs));
  });
  r.del("/{collection_id}/items", [state](const http::Request& q) -> AppResult<http::Response> {
    const auto id = VARNICA_TRY(http::path_i64(q, "collection_id"));
    const auto items = VARNICA_TRY(item_refs(*state, VARNICA_TRY(read_items_body(q, true))));
    return answer(remove_collection_items(state->libraries, id, items));
  });
  r.patch("/{collection_id}/items/reorder",
          [state](const http::Request& q) -> AppResult<http::Response> {
            const auto id = VARNICA_TRY(http::path_i64(q, "collection_id"));
            // For the `items` form the list keeps the order of the body, which is the order handed
            // to the store.
            const auto items =
                VARNICA_TRY(item_refs(*state, VARNICA_TRY(read_items_body(q, true))));
            return answer(reorder_collection_items(state->libraries, id, items));
          });
  return r;
}

}  // namespace varnica::routes::collections
