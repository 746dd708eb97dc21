#include "http/handler_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace varnica {
namespace {

TEST(HandlerPoolTest, RunsEveryJobPostedFromManyThreadsWithinItsLimit) {
  constexpr int kPosters = 4;
  constexpr int kJobsEach = 500;
  std::atomic<int> done{0};
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::latch all_done(kPosters * kJobsEach);
  {
    http::HandlerPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < kJobsEach; ++i) {
          pool.post([&] {
            const int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            --running;
            ++done;
            all_done.count_down();
          });
        }
      });
    }
    for (auto& t : posters) t.join();
    all_done.wait();
  }
  EXPECT_EQ(done.load(), kPosters * kJobsEach);
  EXPECT_LE(peak.load(), 3);
}

TEST(HandlerPoolTest, EndingWaitsForARunningJobAndMayHappenOnThePoolsOwnThread) {
  // The destructor waits for a job that is still running.
  std::atomic<bool> finished{false};
  {
    http::HandlerPool pool(2);
    std::latch started(1);
    pool.post([&] {
      started.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
    started.wait();
  }
  EXPECT_TRUE(finished.load());

  // The last owner may drop the pool inside one of its jobs (a server ended by its own
  // handler): that thread is let go instead of joined, and nothing it touches is freed.
  auto pool = std::make_shared<std::unique_ptr<http::HandlerPool>>(
      std::make_unique<http::HandlerPool>(2));
  std::promise<void> dropped;
  (*pool)->post([pool, &dropped] {
    pool->reset();
    dropped.set_value();
  });
  EXPECT_EQ(dropped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace varnica
