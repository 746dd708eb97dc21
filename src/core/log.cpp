#include "core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

namespace varnica {
namespace {

// The date and time come from spdlog (UTC); target and level are part of the message
// so that one logger serves every module.
constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S]%v";

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

// All sinks hang off one distributing sink, which may be changed while other threads log.
// The sink and the logger are never destroyed: threads that forward a child's output may
// still log while the process exits, after function-local statics are gone.
spdlog::sinks::dist_sink_mt& sinks() {
  static auto* const instance = [] {
    auto* dist = new spdlog::sinks::dist_sink_mt();
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter());
    dist->add_sink(std::move(out));
    return dist;
  }();
  return *instance;
}

spdlog::logger& logger() {
  static auto* const instance = [] {
    auto* l = new spdlog::logger("varnica",
                                 std::shared_ptr<spdlog::sinks::sink>(&sinks(), [](auto*) {}));
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *instance;
}

void write(spdlog::level::level_enum level, const char* name, std::string_view target,
           std::string_view message) {
  logger().log(level, "[{}][{}] {}", target, name, message);
}

}  // namespace

void log_debug(std::string_view target, std::string_view message) {
  write(spdlog::level::debug, "DEBUG", target, message);
}
void log_info(std::string_view target, std::string_view message) {
  write(spdlog::level::info, "INFO", target, message);
}
void log_warn(std::string_view target, std::string_view message) {
  write(spdlog::level::warn, "WARN", target, message);
}
void log_error(std::string_view target, std::string_view message) {
  write(spdlog::level::err, "ERROR", target, message);
}

bool add_log_file(const std::filesystem::path& file, std::size_t max_bytes) {
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_bytes, 0);
    add_log_sink(std::move(sink));
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  sinks().add_sink(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  sinks().remove_sink(sink);
}

}  // namespace varnica
