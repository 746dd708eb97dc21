// GET /api/library/stats, /api/library/untagged and /api/library/events.
#include "services/library/stats.hpp"
#include "app/state.hpp"
#include "routes/event_stream.hpp"
#include "routes/primary_library/routes.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::primary_library {

// The counts come from one library_stats call on the primary library. If it fails, VARNICA_TRY
// returns its error before any JSON is built, so a client never gets a partly filled record. The
// two queue counts are flat fields in the result and are nested under "queue" here.
AppResult<http::Response> get_library_stats(const http::Request&, app::AppState& state) {
  const auto stats = VARNICA_TRY(services::library::library_stats(*state.libraries.primary()));
  return http::json_response({
      {"total_images", stats.total_images},
      {"favorites", stats.favorites},
      {"total_tags", stats.total_tags},
      {"watch_directories", stats.watch_directories},
      {"missing_files", stats.missing_files},
      {"by_rating", stats.by_rating},
      {"queue", {{"pending", stats.queue_pending}, {"processing", stats.queue_processing}}},
  });
}

// Passes a failed count on as an error, so an answer of 0 means a count that succeeded.
AppResult<http::Response> get_untagged_count(const http::Request&, app::AppState& state) {
  const auto total =
      VARNICA_TRY(services::library::untagged_image_count(*state.libraries.primary()));
  return http::json_response({{"untagged_count", total}});
}

// Subscribes to the same channel on which the family-mode handlers publish their lock changes.
AppResult<http::Response> stream_library_events(const http::Request&, app::AppState& state) {
  return sse_response(state.events->library.subscribe());
}

}  // namespace varnica::routes::primary_library
