#include "app/command_line.hpp"

namespace varnica::app {
namespace {

// The components of a path text: separators repeated or trailing make no difference, and a
// "." after the first component is dropped.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  if (!text.empty() && text.front() == '/') parts.emplace_back("/");
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view part = text.substr(i, end - i);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    i = end + 1;
  }
  return parts;
}

}  // namespace

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  const auto wanted = components(flag);
  for (const auto& arg : args) {
    if (components(arg) == wanted) return true;
  }
  return false;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  line.svp = has_flag(args, "--svp");
  line.mute = has_flag(args, "--mute");
  for (const auto& arg : args) {
    if (arg.empty() || arg.front() != '-') {
      line.media_candidate = arg;
      break;
    }
  }
  return line;
}

}  // namespace varnica::app
