/*
 * Flips, sets and clears the favourite flag of images. The single set and the batch clear both
 * build an `ImageLocator` and go through `set_image_favorite`, which checks visibility before
 * changing anything; the flip resolves its image through the shared lookup instead.
 */
#include "routes/images/favorites.hpp"

#include "app/state.hpp"
#include "routes/images/lookup.hpp"
#include "services/images/marks.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::images {
namespace {

// The image id is a parameter because its source differs: the URL path for a single image, the
// list entry for a batch. The library may be left out, but the directory is required.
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

// The service call receives no client address, so the directory check has to come first; callers
// need not repeat it.
AppResult<bool> set_image_favorite(app::AppState& state, std::string_view peer_ip,
                                   const ImageLocator& locator, bool wanted) {
  const auto library = VARNICA_TRY(resolve_library(state, locator.library_id));
  const AppError missing = AppError::not_found(std::string(services::images::kDirectoryDbNotFound));
  VARNICA_TRY_VOID(
      require_visible_directory(state, *library, peer_ip, locator.directory_id, missing));
  return services::images::set_favorite(*library, locator.directory_id, locator.image_id, wanted);
}

// The result depends on the flag's present value, so a repeated request flips it back;
// `set_favorite` can be repeated with the same outcome.
AppResult<http::Response> toggle_favorite(const http::Request& request, app::AppState& state) {
  auto image = read_visible_image(request, state);
  if (!image) return image.error();
  const bool now = VARNICA_TRY(services::images::toggle_favorite(
      *image->library, image->address.directory_id, image->address.image_id));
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
  // All entries are parsed before the first change, so a malformed entry anywhere in the list
  // leaves every flag as it was.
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
  // Exactly 400 entries pass and 401 are refused. The check follows parsing, so a malformed entry
  // is reported ahead of an excessive count.
  if (locators.size() > kMaxUnfavoriteItems) {
    return AppError::bad_request("At most 400 items may be updated");
  }
  // Entries are applied one at a time, and the first failure ends the request.
  for (const ImageLocator& locator : locators) {
    VARNICA_TRY(set_image_favorite(state, request.peer_ip, locator, false));
  }
  // Counts the entries processed, including images whose flag was already clear and images named
  // twice.
  return http::json_response({{"updated", locators.size()}});
}

}  // namespace varnica::routes::images
