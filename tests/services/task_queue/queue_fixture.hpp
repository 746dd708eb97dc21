// The queue's whole context around a temporary primary library: the event channels (with a
// subscription that records every event) and a runtime.
#pragma once
#include "core/runtime.hpp"
#include "db/library.hpp"
#include "services/events.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/library_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varnica::test {

class QueueFixture : public LibraryFixture {
 public:
  QueueFixture();
  ~QueueFixture();

  // The context the workers and bodies get; fast timings so tests need no waiting.
  std::shared_ptr<services::task_queue::TaskContext> context(services::task_queue::FileServices files = {});

  // Runs a coroutine on the runtime and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  }

  // Every event received so far, as parsed envelopes.
  std::vector<nlohmann::json> events();
  // Waits (up to a generous safety limit) until some received event passes `pred`.
  nlohmann::json wait_for_event(const std::function<bool(const nlohmann::json&)>& pred);
  // The events of one type, in order.
  std::vector<nlohmann::json> events_of(const std::string& type);

  services::EventChannels channels;
  Runtime runtime;

 private:
  void drain();
  services::Subscription subscription_;
  std::mutex mu_;
  std::vector<nlohmann::json> received_;
};

}  // namespace varnica::test
