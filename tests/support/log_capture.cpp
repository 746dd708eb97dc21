#include "support/log_capture.hpp"

#include "core/log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

namespace varnica::test {

namespace {
spdlog::sinks::ringbuffer_sink_mt& ring(const std::shared_ptr<spdlog::sinks::sink>& s) {
  return static_cast<spdlog::sinks::ringbuffer_sink_mt&>(*s);
}
}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000)) {
  add_log_sink(sink_);
}

LogCapture::~LogCapture() { remove_log_sink(sink_); }

std::vector<std::string> LogCapture::lines() const { return ring(sink_).last_formatted(); }

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

std::size_t LogCapture::count(const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace varnica::test
