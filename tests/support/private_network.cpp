/*
 * Moves the calling thread into a new network namespace, brings its loopback up and adds each
 * address as an alias. The old namespace is kept as an open descriptor, through which the
 * destructor returns.
 */
#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnica::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("private network: " + what + ": " + std::strerror(errno));
}

void set_address(int fd, const std::string& label, const std::string& address) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, label.c_str(), IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  in->sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) {
    // inet_pton() returns 0 for malformed text without setting errno, which fail() reports.
    errno = EINVAL;
    fail("not an IPv4 address: " + address);
  }
  if (::ioctl(fd, SIOCSIFADDR, &ifr) != 0) fail("adding " + address);
  ::inet_pton(AF_INET, "255.255.255.255", &in->sin_addr);
  if (::ioctl(fd, SIOCSIFNETMASK, &ifr) != 0) fail("narrowing " + address + " to /32");
}

}  // namespace

PrivateNetwork::PrivateNetwork(const std::vector<std::string>& addresses) {
  // Namespaces belong to threads, so the path names this thread, not the process.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) fail("opening this thread's network namespace");
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(original_);
    fail("unshare(CLONE_NEWNET) (run as root)");
  }
  // A socket stays in the namespace it was created in, so this must come after unshare().
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) fail("reading loopback's flags");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) fail("bringing loopback up");
  for (std::size_t i = 0; i < addresses.size(); ++i)
    set_address(fd, "lo:" + std::to_string(i + 1), addresses[i]);
  ::close(fd);
}

PrivateNetwork::~PrivateNetwork() {
  // The namespace goes away with its last socket and thread.
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace varnica::test
