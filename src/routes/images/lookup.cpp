/*
 * Turns request data into the values the image routes work with: a query or JSON body is parsed
 * first, then a library is resolved, then the peer's visible directories in it are fetched.
 * Parsers return http::Read, whose refusal is already a response; lookups return AppResult, whose
 * error still has to be turned into one. read_visible_image joins both halves for a single image,
 * while batch bodies go through read_batch_selection and then selection_refs.
 */
#include "routes/images/lookup.hpp"

#include "app/state.hpp"

namespace varnica::routes::images {

http::Read<ImageQuery> read_image_query(const http::Request& request) {
  const http::QueryReader reader(request);
  ImageQuery q;
  // Each read has two layers: an absent key is a success holding an empty optional, and an error
  // means the key could not be read. The first error ends the parse.
  auto library_id = reader.optional_text("library_id");
  if (!library_id) return library_id.error();
  auto directory_id = reader.optional_i64("directory_id");
  if (!directory_id) return directory_id.error();
  auto file_hash = reader.optional_text("file_hash");
  if (!file_hash) return file_hash.error();
  q.library_id = std::move(*library_id);
  q.directory_id = *directory_id;
  q.file_hash = std::move(*file_hash);
  return q;
}

nlohmann::json batch_errors_json(const services::images::BatchOutcome& outcome) {
  return services::images::batch_errors_json(outcome.errors);
}

namespace {

// nlohmann::json counts unsigned values as integers too, so the range needs its own test:
// 9223372036854775808 is one above INT64_MAX and is refused, where get<std::int64_t>() would turn
// it negative. The unsigned check comes first so that -1 is never converted to a huge unsigned
// value.
bool is_i64(const nlohmann::json& v) {
  return v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX);
}

}  // namespace

http::Read<ImageRef> read_image_ref(const nlohmann::json& item) {
  if (!item.is_object()) {
    return http::json_shape_refusal("invalid type for `items` entry: expected an object");
  }
  const http::JsonFields entry(item);
  ImageRef ref;
  ref.addressed = true;
  auto image_id = entry.i64("image_id");
  if (!image_id) return image_id.error();
  ref.image_id = *image_id;
  auto library_id = entry.optional_text("library_id");
  if (!library_id) return library_id.error();
  ref.library_id = std::move(*library_id);
  // Required, so a forgotten key never silently names the main database's row.
  auto directory_id = entry.value("directory_id");
  if (!directory_id) return directory_id.error();
  // An explicit null passes and leaves ref.directory_id empty, while a number such as 3 fills it;
  // 3.5 or "3" is refused.
  if (!directory_id->is_null()) {
    if (!is_i64(*directory_id)) {
      return http::json_shape_refusal("invalid type for `directory_id`: expected i64 or null");
    }
    ref.directory_id = directory_id->get<std::int64_t>();
  }
  return ref;
}

http::Read<BatchSelection> read_batch_selection(const http::JsonFields& body) {
  BatchSelection selection;
  // The presence of the key decides, not its value: {"items": null} takes the address path and is
  // refused below as not a sequence.
  if (!body.object().contains("items")) {
    auto ids = read_image_ids(body);
    if (!ids) return ids.error();
    selection.image_ids = std::move(*ids);
    return selection;
  }
  if (body.object().contains("image_ids")) {
    return http::json_shape_refusal("give either `items` or `image_ids`, not both");
  }
  const nlohmann::json& items = body.object()["items"];
  if (!items.is_array()) {
    return http::json_shape_refusal("invalid type for `items`: expected a sequence");
  }
  // Engaged before the loop so that "items": [] still counts as given: size() is then 0 and
  // selection_refs returns an empty list instead of turning to image_ids.
  selection.items.emplace();
  for (const nlohmann::json& item : items) {
    // One malformed entry refuses the whole body; failures of single items belong to the later
    // lookup.
    auto ref = read_image_ref(item);
    if (!ref) return ref.error();
    selection.items->push_back(std::move(*ref));
  }
  return selection;
}

AppResult<std::vector<ImageRef>> selection_refs(app::AppState& state,
                                                const BatchSelection& selection) {
  // Addressed items are returned as parsed, with no lookup here; bare ids have to be placed first,
  // which can fail.
  if (selection.items) return *selection.items;
  return services::images::place_bare_ids(*state.libraries.primary(), selection.image_ids);
}

http::Read<std::vector<std::int64_t>> read_image_ids(const http::JsonFields& body) {
  auto field = body.value("image_ids");
  if (!field) return field.error();
  const nlohmann::json& value = *field;
  if (!value.is_array()) {
    return http::json_shape_refusal("invalid type for `image_ids`: expected a sequence");
  }
  std::vector<std::int64_t> ids;
  for (const nlohmann::json& v : value) {
    if (!is_i64(v)) {
      return http::json_shape_refusal("invalid type for `image_ids` entry: expected i64");
    }
    ids.push_back(v.get<std::int64_t>());
  }
  return ids;
}

AppResult<ImageAddress> require_address(const ImageQuery& query, std::int64_t image_id) {
  // With both keys absent the answer names directory_id, so the order of these two checks shows in
  // the response.
  if (!query.directory_id) return AppError::bad_request(std::string(kDirectoryIdRequired));
  if (!query.library_id) return AppError::bad_request(std::string(kLibraryIdRequired));
  return ImageAddress{*query.library_id, *query.directory_id, image_id};
}

AppResult<std::shared_ptr<db::Library>> resolve_library(app::AppState& state,
                                                        const std::optional<std::string>& id) {
  if (!id || *id == db::kPrimaryLibraryId) return state.libraries.primary();
  if (auto library = state.libraries.get_library(*id)) return library;
  return AppError::not_found(db::library_not_found_message(*id));
}

services::Viewer viewer_of(const http::Request& request, const app::AppState& state) {
  // The family lock is loaded anew on each call, so a change applies from the next request on.
  return services::Viewer::of(request.peer_ip, state.family_mode_locked.load());
}

AppResult<services::access::VisibleDirectories> visible_directories(app::AppState& state,
                                                                    db::Library& library,
                                                                    std::string_view peer_ip) {
  return services::images::visible_directories(
      library, services::Viewer::of(peer_ip, state.family_mode_locked.load()));
}

AppResult<void> require_visible_directory(app::AppState& state, db::Library& library,
                                          std::string_view peer_ip, std::int64_t directory_id,
                                          AppError hidden) {
  // A failure to work out the visible directories passes through as its own error; `hidden` is
  // returned just for a directory that is not among them.
  const auto visible = VARNICA_TRY(visible_directories(state, library, peer_ip));
  if (!is_visible(visible, directory_id)) return hidden;
  return {};
}

http::Read<AddressedImage> read_visible_image(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto query = read_image_query(request);
  if (!query) return query.error();
  // The lambda gives the VARNICA_TRY steps an AppResult to return into, so their errors meet at
  // one conversion to a response below. The visibility check needs the resolved library, and both
  // it and the address are moved into the result last, after their final use.
  const auto checked = [&]() -> AppResult<AddressedImage> {
    ImageAddress address = VARNICA_TRY(require_address(*query, *image_id));
    auto library = VARNICA_TRY(resolve_library(state, address.library_id));
    VARNICA_TRY_VOID(
        require_visible_directory(state, *library, request.peer_ip, address.directory_id,
                                  AppError::not_found(std::string(kDirectoryNotFound))));
    return AddressedImage{*query, std::move(address), std::move(library)};
  }();
  if (!checked) return http::app_error_response(checked.error());
  return *checked;
}

}  // namespace varnica::routes::images
