// The log facade: one process-wide logger writing lines of the form
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" (UTC). Safe to call from any thread.
// Targets are module paths such as "varnica_lib::services::task_queue".
#pragma once
#include <filesystem>
#include <memory>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace varnica {

// Debug lines are dropped at the logger's Info level.
void log_debug(std::string_view target, std::string_view message);
void log_info(std::string_view target, std::string_view message);
void log_warn(std::string_view target, std::string_view message);
void log_error(std::string_view target, std::string_view message);

// Adds a log file beside the standard-output sink; when it reaches `max_bytes` it starts
// over, so only the current file is kept.
// Returns false when the file cannot be opened; logging to standard output goes on.
bool add_log_file(const std::filesystem::path& file, std::size_t max_bytes);

// Extra sinks, used by tests to read what was logged.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace varnica
