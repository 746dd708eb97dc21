// A file descriptor closed when it goes out of scope.
#pragma once
#include <unistd.h>

#include <utility>

namespace varnica::platform {

struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f = -1) : fd(f) {}
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.release();
    }
    return *this;
  }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace varnica::platform
