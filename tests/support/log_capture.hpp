// Collects every log line written while it lives, for tests that check what was logged.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace varnica::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains `needle`.
  bool contains(const std::string& needle) const;
  std::size_t count(const std::string& needle) const;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace varnica::test
