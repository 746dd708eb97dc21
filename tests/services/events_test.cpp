/*
 * Covers live events from their JSON text to the HTTP client. An event is wrapped in an envelope
 * and sent into a broadcast channel, where every subscription reads it at its own position, and a
 * stream body then frames it as server-sent events. The first tests call these pieces directly,
 * the fixture pulls chunks from a body by hand, and the last ones run a real server and client. A
 * subscription must exist before an event is sent, because earlier ones are not replayed.
 */
#include "services/events.hpp"

#include "http/stream_context.hpp"
#include "routes/event_stream.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

namespace varnica::services {
namespace {

using namespace std::chrono;
using namespace varnica::routes;

TEST(EventEnvelopeTest, TimestampForms) {
  const system_clock::time_point second{seconds(1700000000)};
  struct Case {
    nanoseconds past;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest form that loses nothing: 1500 microseconds
  // is 1.5 ms, so three digits are too few and it prints .001500, while 100 ns needs all nine.
  const Case cases[] = {
      {nanoseconds(0), "2023-11-14T22:13:20+00:00"},
      {milliseconds(5), "2023-11-14T22:13:20.005+00:00"},
      {microseconds(1500), "2023-11-14T22:13:20.001500+00:00"},
      {nanoseconds(123456789), "2023-11-14T22:13:20.123456789+00:00"},
      {nanoseconds(100), "2023-11-14T22:13:20.000000100+00:00"},
  };
  for (const auto& c : cases) {
    // The cast is needed because the system clock may tick more coarsely than a nanosecond, and
    // such a narrowing does not convert implicitly.
    EXPECT_EQ(rfc3339_utc(second + duration_cast<system_clock::duration>(c.past)), c.text);
  }
  // A time before the epoch has a negative count and must borrow from the previous day.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{seconds(-1)}), "1969-12-31T23:59:59+00:00");
}

TEST(EventEnvelopeTest, CompactKeysInOrder) {
  const system_clock::time_point at{seconds(1700000000)};
  // Keys come out in alphabetical order without spaces. The quote and the newline in the path are
  // escaped, so the envelope stays on a single line, which lets it travel as one data line.
  EXPECT_EQ(
      event_envelope("image_added", {{"id", 3}, {"path", "a\"b\nc"}}, at),
      R"({"data":{"id":3,"path":"a\"b\nc"},"timestamp":"2023-11-14T22:13:20+00:00","type":"image_added"})");
  // A null payload still keeps its "data" key.
  EXPECT_EQ(event_envelope("x", nullptr, at),
            R"({"data":null,"timestamp":"2023-11-14T22:13:20+00:00","type":"x"})");
}

TEST(BroadcastChannelTest, SubscribersSeeLaterMessagesAndCountWhatTheyMissed) {
  BroadcastChannel channel;
  emit_event(channel, "before", 1);  // nobody listens: dropped, no error
  Subscription a = channel.subscribe();
  Subscription b = channel.subscribe();
  EXPECT_EQ(a.try_receive().kind, Subscription::Received::Kind::Empty);
  // Nobody reads during these 300 sends, so the channel keeps only the newest 256 and the oldest
  // 300 - 256 = 44 are lost to both subscribers.
  for (int i = 0; i < 300; ++i) channel.send(std::to_string(i));

  // The loss is reported once, as a result of its own that carries no message; the next receive
  // returns "44", the oldest text still kept.
  auto first = a.try_receive();
  ASSERT_EQ(first.kind, Subscription::Received::Kind::Lagged);
  EXPECT_EQ(first.missed, 44u);
  for (int i = 44; i < 300; ++i) {
    auto r = a.try_receive();
    ASSERT_EQ(r.kind, Subscription::Received::Kind::Message);
    EXPECT_EQ(*r.text, std::to_string(i));
  }
  EXPECT_EQ(a.try_receive().kind, Subscription::Received::Kind::Empty);
  EXPECT_EQ(b.try_receive().missed, 44u);  // each subscriber has its own position
}

TEST(BroadcastChannelTest, WakeUpAndClose) {
  // Held by pointer so that the test can destroy the channel while its subscription lives on.
  auto channel = std::make_unique<BroadcastChannel>();
  Subscription sub = channel->subscribe();
  int woken = 0;
  sub.on_ready([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  channel->send("x");
  channel->send("y");
  EXPECT_EQ(woken, 1);  // once per registration
  sub.on_ready([&] { ++woken; });
  EXPECT_EQ(woken, 2);  // already readable: at once
  // Waking up consumes nothing: both texts are still queued, in order.
  EXPECT_EQ(*sub.try_receive().text, "x");
  EXPECT_EQ(*sub.try_receive().text, "y");
  // The queue is empty again, so this callback waits, and destroying the channel is what fires it.
  // The reader then gets Closed instead of Empty.
  sub.on_ready([&] { ++woken; });
  channel.reset();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(sub.try_receive().kind, Subscription::Received::Kind::Closed);
}

TEST(SseFrameTest, Framing) {
  EXPECT_EQ(sse_data_frame("{}"), "data: {}\n\n");
  EXPECT_EQ(sse_data_frame("a\nb"), "data: a\ndata: b\n\n");
  EXPECT_EQ(sse_data_frame(""), "data: \n\n");
}

// Reads a body directly, with the strand replaced by an io_context the test runs by hand.
class SseBodyTest : public ::testing::Test {
 protected:
  // Asks the body for one chunk and runs handlers one at a time until the callback has delivered
  // it, which may already have happened inside read().
  std::string next(http::StreamBody& body) {
    std::optional<http::StreamChunk> got;
    body.read([&](http::StreamChunk c) { got = std::move(c); });
    while (!got) {
      // An io_context that ran out of work stays stopped, and without a restart run_one_for would
      // return 0 at once.
      io.restart();
      if (io.run_one_for(seconds(10)) == 0) break;
    }
    if (!got) return "<nothing>";
    return got->kind == http::StreamChunk::Kind::End ? "<end>" : got->data;
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
};

TEST_F(SseBodyTest, ConnectedFirstThenLagWarningThenKeptEvents) {
  test::LogCapture log;
  auto channel = std::make_unique<BroadcastChannel>();
  // An hour between keep-alives keeps them out of the exact sequence checked below.
  auto body = sse_event_stream(channel->subscribe(), {.keep_alive = hours(1)});
  body->start({io.get_executor(), pool.get_executor()});
  for (int i = 0; i < 300; ++i) emit_event(*channel, "task_progress", i);

  const std::string connected = next(*body);
  // The greeting has no "data" key, and its time is the real one, so the pattern allows each
  // length of fraction.
  const std::regex shape(
      R"(data: \{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","type":"connected"\}\n\n)");
  EXPECT_TRUE(std::regex_match(connected, shape)) << connected;

  // The client is not told of the lag: the read that meets it logs a warning and goes on to the
  // oldest kept event, number 44.
  const std::string first = next(*body);
  EXPECT_TRUE(
      log.contains("[varnica_lib::services::events][WARN] SSE subscriber lagged by 44 events"));
  EXPECT_NE(first.find(R"({"data":44,)"), std::string::npos) << first;
  for (int i = 45; i < 300; ++i)
    ASSERT_NE(next(*body).find("\"data\":" + std::to_string(i) + ","), std::string::npos);

  // A text that already carries its framing is relayed once; a half-framed one is framed again.
  channel->send("data: {\"a\":1}\n\n");
  EXPECT_EQ(next(*body), "data: {\"a\":1}\n\n");
  channel->send("data: x");
  EXPECT_EQ(next(*body), "data: data: x\n\n");

  channel.reset();
  EXPECT_EQ(next(*body), "<end>");
  // Waits for work left on the pool while the body and the log capture still exist.
  pool.join();
}

TEST(SseServerTest, StreamsConnectedRelayAndKeepAlive) {
  // Declared before the server, and so destroyed after it, because the handlers hold it by
  // reference.
  EventChannels channels;
  http::Router router;
  router.get("/events", [&channels](const http::Request&) -> AppResult<http::Response> {
    return sse_response(channels.library.subscribe(), {.keep_alive = milliseconds(20)});
  });
  router.get("/migration", [&channels](const http::Request&) -> AppResult<http::Response> {
    return sse_response(channels.migration.subscribe(), {.keep_alive = hours(1)});
  });
  test::TestServer server(std::move(router));
  test::HttpClient client(server.port());

  auto library = client.open_stream("/events");
  auto migration = client.open_stream("/migration");
  EXPECT_EQ(library.status(), 200);
  EXPECT_EQ(library.header("content-type"), "text/event-stream");
  EXPECT_EQ(library.header("cache-control"), "no-cache");
  // The handler subscribes before it answers, so once the greeting has arrived the events emitted
  // below cannot be dropped for want of a listener.
  EXPECT_NE(library.next_block().find(R"("type":"connected")"), std::string::npos);
  EXPECT_NE(migration.next_block().find(R"("type":"connected")"), std::string::npos);

  // Silence gives keep-alive comments; an event comes through as one data line.
  EXPECT_EQ(library.next_block(), ":\n\n");
  emit_event(channels.library, "image_added", {{"id", 1}});
  emit_event(channels.migration, "migration_started", nullptr);
  // At 20 ms apart, more keep-alives may arrive before the event, so they are skipped.
  std::string block = library.next_block();
  while (block == ":\n\n") block = library.next_block();
  EXPECT_TRUE(block.starts_with(R"(data: {"data":{"id":1},"timestamp":")")) << block;
  EXPECT_TRUE(block.ends_with(R"(","type":"image_added"})"
                              "\n\n"))
      << block;
  // The migration stream got only its own event.
  EXPECT_NE(migration.next_block().find("migration_started"), std::string::npos);
}

TEST(SseServerTest, ClientLeavingEndsTheSubscription) {
  EventChannels channels;
  http::Router router;
  router.get("/events", [&channels](const http::Request&) -> AppResult<http::Response> {
    return sse_response(channels.library.subscribe(), {.keep_alive = hours(1)});
  });
  test::TestServer server(std::move(router));
  test::HttpClient client(server.port());
  {
    // Leaving this block destroys the client's stream, which closes the connection.
    auto stream = client.open_stream("/events");
    EXPECT_NE(stream.next_block().find("connected"), std::string::npos);
    EXPECT_EQ(channels.library.subscriber_count(), 1u);
  }
  // Nothing is written to the idle stream, yet the server notices the close and drops the
  // subscription. Bounded wait: the test fails rather than hangs.
  const auto deadline = steady_clock::now() + seconds(10);
  while (channels.library.subscriber_count() != 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(channels.library.subscriber_count(), 0u);
}

TEST(SseServerTest, StoppingTheServerEndsOpenStreams) {
  EventChannels channels;
  // Declared outside the block so that the stream outlives the server and can observe its end.
  std::optional<test::EventStream> stream;
  {
    http::Router router;
    router.get("/events", [&channels](const http::Request&) -> AppResult<http::Response> {
      return sse_response(channels.library.subscribe(), {.keep_alive = hours(1)});
    });
    test::TestServer server(std::move(router));
    stream.emplace(test::HttpClient(server.port()).open_stream("/events"));
    EXPECT_NE(stream->next_block().find("connected"), std::string::npos);
  }
  EXPECT_TRUE(stream->ends());
  // No polling here, unlike above: the server is already destroyed, so its subscriptions must be
  // gone by now.
  EXPECT_EQ(channels.library.subscriber_count(), 0u);
}

}  // namespace
}  // namespace varnica::services
