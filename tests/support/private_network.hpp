// A network namespace of the test's own: while one lives, the constructing thread (and every
// thread and process it starts meanwhile) sees only a loopback interface that is up and holds
// the given IPv4 addresses as well, so a test can serve "LAN" devices on addresses that are
// not loopback while nothing it sends can leave the machine. The destructor returns the
// thread to the namespace it came from; threads started inside must have ended by then.
// Needs CAP_SYS_ADMIN; construction throws std::runtime_error naming what failed.
#pragma once
#include <string>
#include <vector>

namespace varnica::test {

class PrivateNetwork {
 public:
  explicit PrivateNetwork(const std::vector<std::string>& addresses);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

 private:
  int original_ = -1;
};

}  // namespace varnica::test
