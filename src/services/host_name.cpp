/*
 * Runs `hostname` as a child process, captures its output and strips white space from both ends,
 * the final line break included.
 */
#include "services/host_name.hpp"

#include "core/utf8.hpp"
#include "platform/process.hpp"

#include <cctype>

namespace varnica::services {

std::optional<std::string> host_name() {
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Capture;
  options.time_limit = std::chrono::seconds(5);
  auto run = platform::run_process("hostname", {}, options);
  // Output of white space alone passes this test and comes back as an empty string.
  if (!run || !is_valid_utf8(run->stdout_bytes)) return std::nullopt;
  std::string text = run->stdout_bytes;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

}  // namespace varnica::services
