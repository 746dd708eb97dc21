/*
 * Runs the client against a small upstream on the local machine that answers from a handler and
 * records each request it gets. A request is sent whole with `send`, which gives back the head and
 * the full body, or with `open`, which gives the head first and the body chunk by chunk. The tests
 * check both sides: what the client returned and what the upstream recorded. Redirect following
 * and the body cap are set per request, on the `OutgoingRequest`.
 */
#include "services/http_client.hpp"

#include "support/fake_upstream.hpp"

#include <gtest/gtest.h>

namespace varnica::services {
namespace {

TEST(HttpClient, SendsMethodHeadersAndBodyAndFollowsRedirects) {
  test::FakeUpstream upstream([](const test::RecordedRequest& r) {
    if (r.target == "/old") return test::FakeUpstream::response(302, "", "location: /new\r\n");
    return test::FakeUpstream::response(201, "got " + r.body, "x-reply: 1\r\n");
  });
  HttpClient client;
  auto r =
      client.send({"POST", upstream.base_url() + "/new?q=1", {{"x-custom", "v"}}, "hello", {}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, "got hello");
  auto reqs = upstream.requests();
  // The handler has a redirect branch, so exactly one record shows that the first POST went
  // straight to /new.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/new?q=1");
  EXPECT_EQ(reqs[0].header("x-custom"), "v");
  // An Expect header would ask the server for an interim answer before the body is sent, so the
  // POST must go out without one.
  EXPECT_EQ(reqs[0].header("expect"), "");

  auto redirected = client.send({"GET", upstream.base_url() + "/old", {}, "", {}});
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->head.status, 201);
  bool has_reply = false;
  for (const auto& [n, v] : redirected->head.headers) has_reply |= n == "x-reply";
  EXPECT_TRUE(has_reply) << "headers must be those of the final response";
}

// The UPnP client's limits: a redirect comes back as it is, and a body past the cap is an
// error, not a truncated answer.
TEST(HttpClient, RedirectsCanBeAnsweredAsTheyAreAndBodiesCapped) {
  test::FakeUpstream upstream([](const test::RecordedRequest& r) {
    if (r.target == "/old") return test::FakeUpstream::response(307, "", "location: /new\r\n");
    return test::FakeUpstream::response(200, std::string(2000, 'x'));
  });
  HttpClient client;
  OutgoingRequest unfollowed{"POST", upstream.base_url() + "/old", {}, "b", {}};
  unfollowed.follow_redirects = false;
  auto r = client.send(unfollowed);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 307);
  // Had the client gone on to /new, a second request would be recorded and the status would be
  // 200.
  EXPECT_EQ(upstream.requests().size(), 1u);

  OutgoingRequest capped{"GET", upstream.base_url() + "/new", {}, "", {}};
  // The body is 2000 bytes and the cap is inclusive: 1999 refuses it, 2000 lets it through whole.
  capped.max_body = 1999;
  auto refused = client.send(capped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Response body exceeds 1999 bytes");
  capped.max_body = 2000;
  auto fits = client.send(capped);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 2000u);
}

TEST(HttpClient, StatusErrorsAreAnswersTransportErrorsAreErrors) {
  test::FakeUpstream upstream(
      [](const test::RecordedRequest&) { return test::FakeUpstream::response(404, "nope"); });
  HttpClient client;
  auto r = client.send({"GET", upstream.base_url() + "/x", {}, "", {}});
  // The result holds a value for a 404 too, so callers must look at `head.status` to learn whether
  // the request succeeded.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 404);

  auto refused =
      client.send({"GET", "http://127.0.0.1:" + std::to_string(test::refused_port()), {}, "", {}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_FALSE(client.send({"GET", "not a url", {}, "", {}}));
}

TEST(HttpClient, StreamsTheBodyAfterTheHead) {
  // The handler captures this string by reference, so it is declared before the upstream and
  // outlives it.
  std::string big(3 * 1024 * 1024, 'z');
  test::FakeUpstream upstream(
      [&](const test::RecordedRequest&) { return test::FakeUpstream::response(200, big); });
  HttpClient client;
  auto stream = client.open({"GET", upstream.base_url() + "/video", {}, "", {}});
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ((*stream)->head().status, 200);
  std::string body;
  while (auto chunk = (*stream)->next_chunk()) body += *chunk;
  // The loop above stops at the first empty chunk, so only the size shows that the stream did not
  // end early.
  EXPECT_EQ(body.size(), big.size());

  auto refused =
      client.open({"GET", "http://127.0.0.1:" + std::to_string(test::refused_port()), {}, "", {}});
  EXPECT_FALSE(refused);
}

TEST(HttpClient, DroppingAStreamEarlyAbortsIt) {
  std::string big(16 * 1024 * 1024, 'z');
  test::FakeUpstream upstream(
      [&](const test::RecordedRequest&) { return test::FakeUpstream::response(200, big); });
  HttpClient client;
  auto stream = client.open({"GET", upstream.base_url() + "/video", {}, "", {}});
  ASSERT_TRUE(stream);
  // Taking one chunk first means the transfer is under way, with most of the 16 MiB unread, when
  // the stream is dropped.
  ASSERT_TRUE((*stream)->next_chunk());
  stream->reset();  // must return without reading the rest
}

}  // namespace
}  // namespace varnica::services
