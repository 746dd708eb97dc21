#include "routes/settings/routes.hpp"

#include "app/settings.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/settings/sections.hpp"
#include "services/access/zones.hpp"

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr std::string_view kNotAnObjectUpdate = "Settings update must be a JSON object";

}  // namespace

json settings_view(const json& stored) {
  json view = app::merge_settings(app::default_settings(), stored);
  if (!view.is_object()) return view;
  view.erase("jwt_secret");
  // The PIN hash is a secret of the family lock: no client is shown it.
  const auto family = view.find("family_mode");
  if (family != view.end() && family->is_object()) family->erase("pin_hash");
  return view;
}

AppResult<http::Response> get_settings(const http::Request&, app::AppState& state) {
  return http::json_response(settings_view(app::load_settings_file(state.data_dir())));
}

AppResult<http::Response> post_settings(const http::Request& request, app::AppState& state) {
  auto body = http::json_body(request);
  if (!body) return body.error();
  json update = std::move(*body);
  if (!update.is_object()) return AppError::bad_request(std::string(kNotAnObjectUpdate));
  update.erase("jwt_secret");
  // The family lock is configured from the machine itself only (its own route checks the
  // same); a client elsewhere must not replace the PIN or switch the mode off from here, and
  // is told so rather than answered as if it had.
  if (update.contains("family_mode") && services::access::classify_client_zone(request.peer_ip) !=
                                            services::access::ClientZone::Localhost) {
    return AppError::forbidden("Family mode can only be changed from this machine");
  }
  auto written = edit_settings(state.data_dir(), [&](json& stored) -> AppResult<bool> {
    stored = app::merge_settings(stored, update);
    return true;
  });
  if (!written) return written.error();
  return http::json_response(settings_view(*written));
}

}  // namespace varnica::routes::settings
