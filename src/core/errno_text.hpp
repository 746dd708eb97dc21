// The system's text for an errno value, for error messages.
#pragma once
#include <cstring>
#include <string>

namespace varnica {

inline std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace varnica
