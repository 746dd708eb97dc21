// The JSON answer of a fixed record, whose keys keep their declared order (free values are
// answered through http::json_response, keys sorted). Header-only; any thread.
#pragma once
#include "http/response.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::settings {

inline http::Response record_answer(const nlohmann::ordered_json& record) {
  http::Response r;
  r.headers.set("content-type", "application/json");
  r.body = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

}  // namespace varnica::routes::settings
