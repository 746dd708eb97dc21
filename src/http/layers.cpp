/*
 * Wraps the rest of the route so that both headers are filled in after the handler has answered,
 * when what it set is known.
 */
#include "http/layers.hpp"

namespace varnica::http {

Layer response_headers_layer() {
  return [](const Request& request, const Service& next) {
    Response response = next(request);
    if (!response.headers.contains("cache-control")) {
      response.headers.set("cache-control", "no-store");
    }
    if (!response.headers.contains("referrer-policy")) {
      response.headers.set("referrer-policy", "no-referrer");
    }
    return response;
  };
}

}  // namespace varnica::http
