#include "routes/images/favorites.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::images {
namespace {

constexpr std::string_view kDirectoryDbNotFound = "Directory database not found";

http::Read<ImageLocator> read_locator(const http::JsonFields& fields, std::int64_t image_id) {
  ImageLocator locator;
  auto library_id = fields.optional_text("library_id");
  if (!library_id) return library_id.error();
  auto directory_id = fields.i64("directory_id");
  if (!directory_id) return directory_id.error();
  locator.library_id = std::move(*library_id);
  locator.directory_id = *directory_id;
  locator.image_id = image_id;
  return locator;
}

}  // namespace

AppResult<bool> set_image_favorite(app::AppState& state, std::string_view peer_ip,
                                   const ImageLocator& locator, bool wanted) {
  const auto library = VARNICA_TRY(resolve_library(state, locator.library_id));
  const AppError missing = AppError::not_found(std::string(kDirectoryDbNotFound));
  VARNICA_TRY_VOID(
      require_visible_directory(state, *library, peer_ip, locator.directory_id, missing));
  auto conn = VARNICA_TRY(open_directory_db(*library, locator.directory_id, missing));
  const int changed = VARNICA_TRY(conn->execute(
      "UPDATE images SET is_favorite = ?1 WHERE id = ?2 AND (is_favorite != 0) != ?1", wanted,
      locator.image_id));
  if (changed == 0) {
    auto row = conn->query_value<std::int64_t>("SELECT 1 FROM images WHERE id = ?1",
                                               locator.image_id);
    if (!row || !*row) return AppError::not_found(std::string(kImageNotFound));
    return wanted;  // already so: nothing written, the count stays
  }
  auto main = VARNICA_TRY(library->pool->get());
  VARNICA_TRY(main->execute(
      "UPDATE watch_directories SET favorited_count = MAX(0, favorited_count + ?1) WHERE id = ?2",
      static_cast<std::int64_t>(wanted ? 1 : -1), locator.directory_id));
  return wanted;
}

AppResult<http::Response> toggle_favorite(const http::Request& request, app::AppState& state) {
  auto image = read_visible_image(request, state);
  if (!image) return image.error();
  auto conn = VARNICA_TRY(open_directory_db(*image->library, image->address.directory_id,
                                            AppError::not_found(std::string(kDirectoryNotFound))));
  // One statement reads and flips, so two toggles at once cannot both write one value.
  auto st = VARNICA_TRY(conn->prepare(
      "UPDATE images SET is_favorite = CASE WHEN is_favorite != 0 THEN 0 ELSE 1 END "
      "WHERE id = ?1 RETURNING is_favorite"));
  st.bind(1, image->address.image_id);
  if (!VARNICA_TRY(st.step())) return AppError::not_found(std::string(kImageNotFound));
  const bool now = st.get_int64(0) != 0;
  VARNICA_TRY_VOID(st.run());
  return http::json_response({{"is_favorite", now}});
}

AppResult<http::Response> set_favorite(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto locator = read_locator(*fields, *image_id);
  if (!locator) return locator.error();
  auto wanted = fields->boolean("is_favorite");
  if (!wanted) return wanted.error();
  const bool now = VARNICA_TRY(set_image_favorite(state, request.peer_ip, *locator, *wanted));
  return http::json_response({{"image_id", *image_id}, {"is_favorite", now}});
}

AppResult<http::Response> unfavorite_images(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto items = fields->value("items");
  if (!items) return items.error();
  if (!items->is_array()) {
    return http::json_shape_refusal("invalid type for `items`: expected a sequence");
  }
  std::vector<ImageLocator> locators;
  for (const auto& item : *items) {
    if (!item.is_object()) {
      return http::json_shape_refusal("invalid type for `items` entry: expected an object");
    }
    const http::JsonFields entry(item);
    auto image_id = entry.i64("image_id");
    if (!image_id) return image_id.error();
    auto locator = read_locator(entry, *image_id);
    if (!locator) return locator.error();
    locators.push_back(std::move(*locator));
  }
  if (locators.size() > kMaxUnfavoriteItems) {
    return AppError::bad_request("At most 400 items may be updated");
  }
  for (const ImageLocator& locator : locators) {
    VARNICA_TRY(set_image_favorite(state, request.peer_ip, locator, false));
  }
  return http::json_response({{"updated", locators.size()}});
}

}  // namespace varnica::routes::images
