// The program's command line: the flags "--svp" and "--mute" (anywhere), the shell choice
// "--headless", and the one media-file candidate. Pure functions; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::app {

struct CommandLine {
  bool svp = false;
  bool mute = false;
  // The first argument that is empty or does not begin with "-"; only that one is a candidate,
  // whether or not it turns out to be a usable media file.
  std::optional<std::string> media_candidate;
};

// `args` are the arguments after the program's own name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// True when some argument equals `flag` compared as a path, component by component
// (so "--svp/" counts as "--svp").
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

}  // namespace varnica::app
