/*
 * Collects log lines in memory while a LogCapture exists: its constructor registers a sink with
 * the logger and its destructor removes it. The queries work on a copy of the lines taken at the
 * time of the call.
 */
#include "support/log_capture.hpp"

#include "core/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace varnica::test {

namespace {
// Keeps every formatted line; a plain vector, since tests log little.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // The base class holds this same mutex while it calls sink_it_, so reading is possible while
    // other threads log. For that reason sink_it_ must not lock it again.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LineSink& lines_of(const std::shared_ptr<spdlog::sinks::sink>& s) {
  // The cast holds because LogCapture's constructor makes sink_ a LineSink.
  return static_cast<LineSink&>(*s);
}
}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<LineSink>()) { add_log_sink(sink_); }

LogCapture::~LogCapture() { remove_log_sink(sink_); }

std::vector<std::string> LogCapture::lines() const { return lines_of(sink_).lines(); }

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

// Counts matching lines, not occurrences: a line holding the needle twice adds one.
std::size_t LogCapture::count(const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace varnica::test
