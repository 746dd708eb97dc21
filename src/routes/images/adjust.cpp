/*
 * Applies an adjustment in a fixed order: the request and its value ranges are checked first, then
 * the target is resolved and held against the client's expected hash, and only then is the file
 * written.
 */
#include "routes/images/adjust.hpp"

#include "app/state.hpp"
#include "services/images/adjust.hpp"

namespace varnica::routes::images {

namespace ops = services::image_ops;

AppResult<http::Response> adjust_image(const http::Request& request, app::AppState& state) {
  auto read = read_adjustment_request(request, "struct ApplyAdjustmentRequest");
  if (!read) return read.error();
  const auto& [image_id, query, body, values] = *read;
  auto expected = body.text("expected_file_hash");
  if (!expected) return expected.error();
  VARNICA_TRY_VOID(ops::validate_adjustments(values));

  const auto target = VARNICA_TRY(resolve_adjustment_target(
      state, query.library_id, query.directory_id, image_id, request.peer_ip));
  VARNICA_TRY_VOID(adjustment_checks_hold(target, *expected));
  // Tested after the target checks, so even a request that changes nothing is refused when those
  // fail.
  if (values.is_identity()) {
    return http::json_response({{"adjusted", false}, {"message", "No adjustments needed"}});
  }
  auto answer =
      VARNICA_TRY(write_back_adjustments(target, query.directory_id, image_id, values, *expected));
  return http::json_response(answer);
}

}  // namespace varnica::routes::images
