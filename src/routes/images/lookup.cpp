#include "routes/images/lookup.hpp"

#include "app/state.hpp"

namespace varnica::routes::images {

http::Read<ImageQuery> read_image_query(const http::Request& request) {
  const http::QueryReader reader(request);
  ImageQuery q;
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
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& [id, text] : outcome.errors) {
    errors.push_back(nlohmann::json::object({{"error", text}, {"id", id}}));
  }
  return errors;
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
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
      return http::json_shape_refusal("invalid type for `image_ids` entry: expected i64");
    }
    ids.push_back(v.get<std::int64_t>());
  }
  return ids;
}

AppResult<ImageAddress> require_address(const ImageQuery& query, std::int64_t image_id) {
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

AppResult<server::VisibleDirectories> visible_directories(app::AppState& state,
                                                          db::Library& library,
                                                          std::string_view peer_ip) {
  return services::images::visible_directories(
      library, services::Viewer::of(peer_ip, state.family_mode_locked.load()));
}

AppResult<void> require_visible_directory(app::AppState& state, db::Library& library,
                                          std::string_view peer_ip, std::int64_t directory_id,
                                          AppError hidden) {
  const auto visible = VARNICA_TRY(visible_directories(state, library, peer_ip));
  if (!is_visible(visible, directory_id)) return hidden;
  return {};
}

http::Read<AddressedImage> read_visible_image(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto query = read_image_query(request);
  if (!query) return query.error();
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
