// Sets (or unsets) one environment variable for the life of the object and restores the old
// value afterwards. Tests use it to point XDG folders and VARNICA_* variables at temp
// folders; not for use while other threads read the environment.
#pragma once
#include <optional>
#include <string>

namespace varnica::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace varnica::test
