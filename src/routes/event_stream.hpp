// Server-sent event streams over the event channels: the connected event, the relay of every
// event text, keep-alive comments and lag warnings. Bodies run on the sending connection's
// strand and never hold a thread while they wait.
#pragma once
#include "http/response.hpp"
#include "services/events.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace varnica::routes {

using services::Subscription;

struct SseOptions {
  // A comment line is written after this long without output, so proxies keep the stream.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
};

// The body of an event stream: first {"timestamp":...,"type":"connected"}, then every text of
// the subscription as a "data: " event (a text already framed as "data: ...\n\n" is sent once,
// not framed twice), ":\n\n" after `keep_alive` of silence, a Warn line when the subscriber
// lagged; it ends when the channel closes.
std::shared_ptr<http::StreamBody> sse_event_stream(Subscription subscription,
                                                   SseOptions options = {});

// Status 200, "content-type: text/event-stream", "cache-control: no-cache", with the body of
// sse_event_stream.
http::Response sse_response(Subscription subscription, SseOptions options = {});

// One server-sent data event: each line of `payload` as "data: " + line + "\n", then "\n".
std::string sse_data_frame(std::string_view payload);

}  // namespace varnica::routes
