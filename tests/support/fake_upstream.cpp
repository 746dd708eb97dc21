/*
 * Serves scripted answers from one background thread that handles one connection at a time and one
 * request on each. A request is read whole, recorded under the mutex, handed to the responder, and
 * the connection is closed once the answer is sent. The responder runs on that thread without the
 * mutex held, so it may call requests(), but data it shares with the test needs its own locking.
 */
#include "support/fake_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace varnica::test {
namespace {

// The port in `addr` stays 0, so the kernel picks a free one, which getsockname then reads back
// into `port`. The caller owns the descriptor.
int listen_loopback(std::uint16_t& port, const std::string& address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("fake upstream: not an IPv4 address: " + address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("fake upstream: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string lower(std::string s) {
  // Taken as unsigned char because std::tolower is undefined for negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool read_request(int fd, RecordedRequest& out) {
  std::string data;
  char buf[65536];
  std::size_t head_end;
  // Searches all data received so far, so a blank line split over two reads is still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  std::string request_line = head.substr(0, pos);
  auto sp1 = request_line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
  // "/a".
  auto sp2 = request_line.find(' ', sp1 + 1);
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  // `pos` stands on the line break before the next header. With the head "GET /a HTTP/1.1\r\nHost:
  // x" it starts at 15, the line is taken from 17, and the missing next break ends the loop. A
  // head without headers skips it.
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      out.headers.emplace_back(name, value);
    }
    pos = next;
  }
  // Bytes that came in the same read as the head already belong to the body; the loop fetches the
  // rest up to content-length.
  out.body = data.substr(head_end + 4);
  while (out.body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Gives the first match; a missing header and an empty one both give "".
std::string RecordedRequest::header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return "";
}

FakeUpstream::FakeUpstream(Responder responder, std::string address)
    : responder_(std::move(responder)), address_(std::move(address)) {
  listen_fd_ = listen_loopback(port_, address_);
  // Started last, when the socket, port and responder are in place for serve() to use.
  thread_ = std::thread([this] { serve(); });
}

FakeUpstream::~FakeUpstream() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  thread_.join();
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  // The copy is made under the lock because the server thread may be appending meanwhile.
  std::lock_guard lock(mu_);
  return requests_;
}

// Each line in `extra_headers` must end with its own "\r\n", since the break added after them
// closes the head.
std::string FakeUpstream::response(int status, const std::string& body,
                                   const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

void FakeUpstream::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ again even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    RecordedRequest req;
    if (read_request(fd, req)) {
      {
        // Recorded before the answer goes out, so a test that has its response finds the request
        // in requests().
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      std::string answer = responder_(req);
      std::size_t sent = 0;
      while (sent < answer.size()) {
        // send may take just part of the answer, hence the loop. MSG_NOSIGNAL turns a client that
        // hung up into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
}

std::uint16_t refused_port() {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

}  // namespace varnica::test
