// The cast status stream keeps a page's connection while its ticks are held up.
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "playback/cast/service.hpp"
#include "support/app_test_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <future>

namespace varnica::routes::cast {
namespace {

TEST(CastStatusStream, SendsAKeepAliveWhileATickIsHeldUpThenTheTicksEvent) {
  test::AppTestServer::Options options;
  options.configure = [](app::AppState& state) {
    playback::cast::CastOptions cast;
    cast.status_period = std::chrono::milliseconds(50);
    cast.status_keep_alive = std::chrono::milliseconds(100);
    state.cast = std::make_shared<playback::cast::CastService>(cast);
  };
  test::AppTestServer server(options);
  auto stream = server.client().open_stream("/api/cast/status");
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.next_block().rfind("data: ", 0), 0u);

  // Every blocking thread busy: the next tick cannot run.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 64; ++i) {
    boost::asio::post(server.runtime().blocking(), [released] { released.wait(); });
  }
  std::string block;
  do {
    block = stream.next_block(std::chrono::seconds(5));
  } while (block.rfind("data: ", 0) == 0);  // ticks that ran before the pool filled
  EXPECT_EQ(block, ":\n\n");
  EXPECT_EQ(stream.next_block(std::chrono::seconds(5)), ":\n\n");
  release.set_value();
  EXPECT_EQ(stream.next_block().rfind("data: ", 0), 0u);
}

}  // namespace
}  // namespace varnica::routes::cast
