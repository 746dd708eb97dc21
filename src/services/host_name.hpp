// The machine's host name as the `hostname` program prints it, for the answers that tell a
// guest which machine serves it. Blocking (one child, at most 5 s); callable from any thread.
#pragma once
#include <optional>
#include <string>

namespace varnica::services {

// The program's output with leading and trailing white space removed; nothing when it cannot
// run, passes 5 s or prints text that is not UTF-8.
std::optional<std::string> host_name();

}  // namespace varnica::services
