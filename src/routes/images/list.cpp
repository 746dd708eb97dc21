/*
 * Serves the image list and the folder list. Each handler turns the query string into a typed
 * query with defaults and a page window filled in, runs it through the listing service with the
 * client's address and the family mode state, and wraps the resulting page in JSON. The readers
 * stop at the first bad parameter, so a refused query never reaches the service.
 */
#include "routes/images/list.hpp"

#include "app/state.hpp"
#include "services/listing/image_list.hpp"

#include <fmt/format.h>

#include <limits>

namespace varnica::routes::images {

using namespace services::listing;

namespace {

constexpr std::string_view kBadQuery = "Failed to deserialize query string: ";

// A 32-bit integer parameter: read as 64-bit, then refused when it leaves the 32-bit range.
http::Read<std::optional<std::int32_t>> optional_i32(const http::QueryReader& reader,
                                                     std::string_view key) {
  // The raw text is kept only so that the refusal can quote the number as the client wrote it.
  auto raw = reader.optional_text(key);
  if (!raw) return raw.error();
  auto v = reader.optional_i64(key);
  if (!v) return v.error();
  // An absent parameter stays empty rather than becoming 0, so the filter can tell "not given"
  // from a real zero.
  if (!*v) return std::optional<std::int32_t>();
  // Checked before the cast, which would otherwise change the value: 3000000000 fits in 64 bits
  // but exceeds 2147483647, so it is refused.
  if (**v < std::numeric_limits<std::int32_t>::min() ||
      **v > std::numeric_limits<std::int32_t>::max()) {
    return http::text_response(
        400, fmt::format("{}number too large to fit in target type for `{}`: `{}`", kBadQuery, key,
                         **raw));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(**v));
}

}  // namespace

// Assigns a successful read to `target`, or returns the error from the enclosing function. It
// therefore works only where the return type accepts that error. The do/while wrapper makes it a
// single statement that takes a semicolon.
#define VARNICA_READ(target, expr) \
  do {                             \
    auto r_ = (expr);              \
    if (!r_) return r_.error();    \
    target = std::move(*r_);       \
  } while (0)

http::Read<ImageListQuery> read_image_list_query(const http::Request& request) {
  const http::QueryReader reader(request);
  ImageListQuery q;
  // These values need splitting, a default or paging before they fit the query, so they are read
  // into locals first; the other parameters go straight into `q`.
  std::optional<std::string> tags, exclude_tags, rating, sort;
  std::optional<bool> favorites_only, exclude_favorites;
  std::optional<std::int64_t> page, per_page;
  VARNICA_READ(tags, reader.optional_text("tags"));
  VARNICA_READ(exclude_tags, reader.optional_text("exclude_tags"));
  VARNICA_READ(rating, reader.optional_text("rating"));
  VARNICA_READ(favorites_only, reader.optional_bool("favorites_only"));
  VARNICA_READ(exclude_favorites, reader.optional_bool("exclude_favorites"));
  VARNICA_READ(q.min_age, optional_i32(reader, "min_age"));
  VARNICA_READ(q.max_age, optional_i32(reader, "max_age"));
  VARNICA_READ(q.min_duration, optional_i32(reader, "min_duration"));
  VARNICA_READ(q.max_duration, optional_i32(reader, "max_duration"));
  VARNICA_READ(q.min_width, optional_i32(reader, "min_width"));
  VARNICA_READ(q.min_height, optional_i32(reader, "min_height"));
  VARNICA_READ(q.orientation, reader.optional_text("orientation"));
  VARNICA_READ(q.timeframe, reader.optional_text("timeframe"));
  VARNICA_READ(q.has_faces, reader.optional_bool("has_faces"));
  VARNICA_READ(q.import_source, reader.optional_text("import_source"));
  VARNICA_READ(q.filename, reader.optional_text("filename"));
  VARNICA_READ(q.directory_id, reader.optional_i64("directory_id"));
  VARNICA_READ(q.library_id, reader.optional_text("library_id"));
  VARNICA_READ(sort, reader.optional_text("sort"));
  VARNICA_READ(page, reader.optional_i64("page"));
  VARNICA_READ(per_page, reader.optional_i64("per_page"));
  if (tags) q.tags = split_tag_list(*tags);
  if (exclude_tags) q.exclude_tags = split_tag_list(*exclude_tags);
  if (rating) q.ratings = split_rating_list(*rating);
  q.favorites_only = favorites_only.value_or(false);
  q.exclude_favorites = exclude_favorites.value_or(false);
  if (sort) q.sort = std::move(*sort);
  // The page number, size and offset are taken from one window, so they stay consistent with each
  // other; the raw `page` and `per_page` must not be used past this point.
  const PageWindow w = page_window(page, per_page, kMaxImagesPerPage);
  q.page = w.page;
  q.per_page = w.per_page;
  q.offset = w.offset;
  return q;
}

// Follows the same pattern as the image list, but with fewer filters and its own page limit, and
// keeps the window whole instead of copying its parts.
http::Read<FolderListQuery> read_folder_list_query(const http::Request& request) {
  const http::QueryReader reader(request);
  FolderListQuery q;
  std::optional<std::string> tags, rating;
  std::optional<bool> favorites_only;
  std::optional<std::int64_t> page, per_page;
  VARNICA_READ(q.directory_id, reader.optional_i64("directory_id"));
  VARNICA_READ(q.library_id, reader.optional_text("library_id"));
  VARNICA_READ(favorites_only, reader.optional_bool("favorites_only"));
  VARNICA_READ(rating, reader.optional_text("rating"));
  VARNICA_READ(tags, reader.optional_text("tags"));
  VARNICA_READ(page, reader.optional_i64("page"));
  VARNICA_READ(per_page, reader.optional_i64("per_page"));
  q.favorites_only = favorites_only.value_or(false);
  if (rating) q.ratings = split_rating_list(*rating);
  if (tags) q.tags = split_tag_list(*tags);
  q.window = page_window(page, per_page, kMaxFoldersPerPage);
  return q;
}

#undef VARNICA_READ

AppResult<http::Response> list_images(const http::Request& request, app::AppState& state) {
  auto query = read_image_list_query(request);
  if (!query) return query.error();
  // Each flag is valid alone, so the reader lets both through and the contradiction is caught
  // here, before any database work.
  if (query->favorites_only && query->exclude_favorites)
    return AppError::bad_request("favorites_only and exclude_favorites cannot both be true");
  // The lock flag is loaded once and passed by value, so a change during the request does not
  // alter this query's argument.
  const auto page = VARNICA_TRY(run_image_list_query(request.peer_ip, *query, state.libraries,
                                                        state.family_mode_locked.load()));
  // Rounds up without adding to `total` first: 401 images at 400 per page give 1 + 1 = 2 pages,
  // 800 give 2, and none give 0. `per_page` must not be zero here.
  const std::int64_t total_pages =
      page.total / query->per_page + (page.total % query->per_page != 0);
  return http::json_response({{"images", page.items},
                              {"page", query->page},
                              {"per_page", query->per_page},
                              {"total", page.total},
                              {"total_pages", total_pages}});
}

AppResult<http::Response> list_image_folders(const http::Request& request, app::AppState& state) {
  auto query = read_folder_list_query(request);
  if (!query) return query.error();
  const auto page = VARNICA_TRY(run_folder_list_query(request.peer_ip, *query, state.libraries,
                                                         state.family_mode_locked.load()));
  // Page and size are echoed from the normalised window, not from the client's text, so the answer
  // shows what was really applied.
  return http::json_response({{"folders", page.folders},
                              {"page", query->window.page},
                              {"per_page", query->window.per_page},
                              {"total", page.total}});
}

// Each handler captures its own copy of the shared pointer, which keeps the state alive for as
// long as the routes exist.
void register_image_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  http::Router images;
  images.get("/", [state](const http::Request& r) { return list_images(r, *state); });
  images.get("/folders", [state](const http::Request& r) { return list_image_folders(r, *state); });
  // The paths above are relative to this prefix, so "/folders" answers at /api/images/folders. New
  // routes must be added before this line, since `images` is moved away here.
  router.nest("/api/images", std::move(images));
}

}  // namespace varnica::routes::images
