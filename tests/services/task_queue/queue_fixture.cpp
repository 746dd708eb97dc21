/*
 * Builds the queue's context with short waits and records the events that arrive through a
 * subscription opened in the constructor. events() drains that subscription into received_ under
 * mu_ and hands out a copy; events_of and wait_for_event both work on such copies. The destructor
 * stops the queue while the members are still alive.
 */
#include "services/task_queue/queue_fixture.hpp"

#include "services/task_queue/worker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnica::test {

using namespace std::chrono_literals;

QueueFixture::QueueFixture() : runtime(RuntimeOptions{2, 8}), subscription_(channels.library.subscribe()) {}

QueueFixture::~QueueFixture() { services::task_queue::stop_task_queue(*control); }

std::shared_ptr<services::task_queue::TaskContext> QueueFixture::context(services::task_queue::FileServices files) {
  services::task_queue::QueueTimings timings;
  timings.idle_wait = 50ms;
  timings.pause_poll = 10ms;
  timings.error_pause = 10ms;
  timings.error_pause_max = 40ms;
  timings.backoff_unit = 1ms;
  return std::make_shared<services::task_queue::TaskContext>(services::task_queue::TaskContext{
      *registry, channels, control, runtime.blocking(), runtime.executor(), std::move(files), timings, nullptr, {}});
}

// Call only with mu_ held. Any result other than a message ends the loop.
void QueueFixture::drain() {
  while (true) {
    auto got = subscription_.try_receive();
    if (got.kind != services::Subscription::Received::Kind::Message) return;
    received_.push_back(nlohmann::json::parse(*got.text));
  }
}

std::vector<nlohmann::json> QueueFixture::events() {
  std::lock_guard lock(mu_);
  drain();
  return received_;
}

std::vector<nlohmann::json> QueueFixture::events_of(const std::string& type) {
  std::vector<nlohmann::json> out;
  for (auto& e : events()) {
    if (e["type"] == type) out.push_back(e);
  }
  return out;
}

// Searches from the first event each round, so one that arrived before the call also matches; on
// timeout it records a failure and returns a null value.
nlohmann::json QueueFixture::wait_for_event(const std::function<bool(const nlohmann::json&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // a hang guard, not a timing
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : events()) {
      if (pred(e)) return e;
    }
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "event never arrived";
  return {};
}

}  // namespace varnica::test
