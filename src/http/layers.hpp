// Layers of our own that the route table applies around the API routes. Each returns an
// http::Layer, safe to run on many threads at once.
#pragma once
#include "http/router.hpp"

namespace varnica::http {

// Adds "cache-control: no-store" and "referrer-policy: no-referrer" to a response that lacks
// them; a handler that set either keeps its own.
Layer response_headers_layer();

}  // namespace varnica::http
