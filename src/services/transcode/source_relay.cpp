/*
 * Lends files to reader processes over HTTP before it is known which file they will read. An
 * acceptor thread gives a connection its own thread, which reads one request, finds the slot named
 * by the token in its path and sleeps on bound_ until bind hands over a file, the address is
 * closed or the relay stops. The file, or the range asked for, then goes out in chunks. mutex_
 * guards slots_ and that wait; connections_ belongs to the acceptor thread until the destructor
 * has joined it.
 */
#include "services/transcode/source_relay.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace varnica::services::transcode {
namespace {

using RelayClock = std::chrono::steady_clock;

// A reader sends its request head at once; a connection that does not is dropped.
constexpr std::chrono::seconds kRelayHeadWait{5};
// Tested before each read of up to 2048 bytes, so a head can reach 8192 + 2048 = 10240 bytes.
constexpr std::size_t kRelayHeadLimit = 8192;
// Readers come a pair at a time and make a few requests each; more at once is not theirs.
constexpr std::size_t kRelayConnectionLimit = 32;
// Allocated per GET being served: with 32 connections, about 8 MiB in all.
constexpr std::size_t kRelayChunkBytes = 256 * 1024;
constexpr std::size_t kRelayTokenBytes = 16;

// Differences gather in one byte that is judged after the loop, so the time taken does not tell
// how many leading characters matched.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a reader that
    // hung up into an error here; SIGPIPE would by default end the whole process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request head (through the blank line), or nothing when the peer sends none in time.
std::optional<std::string> read_head(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  // One deadline for the whole head: bytes that trickle in do not extend it.
  const auto deadline = RelayClock::now() + kRelayHeadWait;
  char buffer[2048];
  // Searches everything read so far, so a blank line split over two reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stopping || head.size() > kRelayHeadLimit) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RelayClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most 200 ms so that stopping_ is noticed soon; a slice that passes or
    // is interrupted goes back to the checks above.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of header `name` (lower case) in `head`, blanks trimmed; empty when absent.
std::string header_value(std::string_view head, std::string_view name) {
  // Starts at the CRLF that ends the request line, so that line is not taken for a header. Each
  // round reads the text up to the next CRLF, and the first header of that name wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lowered(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

// The whole text must be digits: an empty text, "12x", "+5" or a number past 64 bits gives
// nothing.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// What a request's Range header asks of a file: all of it (no range, or one this relay does
// not take, as HTTP allows), the bytes first..last, or nothing it has.
struct RangeAsked {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  // Both ends have a meaning for Part alone; the other kinds leave them at 0.
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// With a size of 1000, "bytes=0-99" gives 0..99, "bytes=900-" gives 900..999, "bytes=-200" gives
// 800..999 and "bytes=1000-" is unsatisfiable.
RangeAsked parse_range(std::string_view value, std::uint64_t size) {
  using Kind = RangeAsked::Kind;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return {};
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  // A list of several ranges gets the whole file, since the reply can carry just one part.
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return {};
  const auto first = read_u64(value.substr(0, dash));
  const auto last = read_u64(value.substr(dash + 1));
  if (!first) {
    if (!last || *last == 0) return {};  // "-n": the last n bytes
    // An empty file has no last byte, and size - 1 below would wrap round.
    if (size == 0) return {Kind::Unsatisfiable};
    // The min keeps the subtraction from wrapping: "-5000" of 1000 bytes gives 0..999.
    return {Kind::Part, size - std::min(*last, size), size - 1};
  }
  if (last && *last < *first) return {};
  // Also catches an empty file, so size - 1 in the next line cannot wrap.
  if (*first >= size) return {Kind::Unsatisfiable};
  return {Kind::Part, *first, last ? std::min(*last, size - 1) : size - 1};
}

}  // namespace

// Shared by slots_ and the requests using it, so the file stays open for a running request after
// close_address has erased the slot.
struct SourceRelay::Slot {
  std::string token;
  // A descriptor of 0 or more marks the slot as bound.
  platform::UniqueFd file;
  std::uint64_t size = 0;
  bool closed = false;
};

struct SourceRelay::Connection {
  platform::UniqueFd socket;
  // Set by the connection's thread as its last step; tells the acceptor that a join will not hold
  // it up.
  std::atomic<bool> done{false};
  std::thread thread;
};

Result<std::unique_ptr<SourceRelay>> SourceRelay::open() {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return Error::io(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 16) != 0) {
    return Error::io(std::string("loopback listener: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  // Port 0 let the kernel choose; this reads back its choice, which add_address puts in the URLs.
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error::io(std::string("getsockname: ") + std::strerror(errno));
  }
  // Non-blocking, so the destructor's write cannot hang.
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return Error::io(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<SourceRelay>(
      new SourceRelay(std::move(listener), std::move(wake), ntohs(address.sin_port)));
}

SourceRelay::SourceRelay(platform::UniqueFd listener, platform::UniqueFd wake, std::uint16_t port)
    : listener_(std::move(listener)), wake_(std::move(wake)), port_(port) {
  // Started in the body, once every member the loop uses has been constructed.
  acceptor_ = std::thread([this] { accept_loop(); });
}

SourceRelay::~SourceRelay() {
  {
    // The flag is atomic, yet the lock is needed: without it a request that has just tested its
    // wait condition, but is not yet asleep, would miss the notify.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  bound_.notify_all();
  const std::uint64_t one = 1;
  const ssize_t written = ::write(wake_.fd, &one, sizeof one);
  (void)written;  // only a full counter fails, and it wakes the loop just as well
  acceptor_.join();
  // The acceptor has ended, so the list no longer changes; a reader blocked in a send is
  // released by the shutdown.
  for (auto& c : connections_) ::shutdown(c->socket.fd, SHUT_RDWR);
  // These threads use the mutex, the condition variable and the slots, so they must end before the
  // members are destroyed.
  for (auto& c : connections_) c->thread.join();
}

Result<SourceRelay::Address> SourceRelay::add_address() {
  const auto bytes = random_bytes(kRelayTokenBytes);
  if (!bytes) return Error::other("Failed to create a relay address");
  auto slot = std::make_shared<Slot>();
  slot->token = hex_encode(*bytes);
  {
    // The slot is listed before the URL is handed out, so a reader's first request finds it.
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
  }
  return Address{slot->token, fmt::format("http://127.0.0.1:{}/{}", port_, slot->token)};
}

// Takes over the descriptor in every case: the caller no longer has it even when the answer is
// false.
bool SourceRelay::bind(const std::string& token, platform::UniqueFd file) {
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const auto& s) { return same_token(s->token, token); });
    // Refusing a second file is what lets serve read the descriptor and size without the lock.
    if (it == slots_.end() || (*it)->closed || (*it)->file.fd >= 0) return false;
    (*it)->size = static_cast<std::uint64_t>(st.st_size);
    (*it)->file = std::move(file);
  }
  bound_.notify_all();
  return true;
}

// A later request no longer finds the token in slots_, while one already waiting holds the slot
// itself and learns of the end from `closed`. An unknown token, or one closed before, changes
// nothing.
void SourceRelay::close_address(const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const auto& s) { return same_token(s->token, token); });
    if (it == slots_.end()) return;
    (*it)->closed = true;
    slots_.erase(it);  // a request being served keeps its own reference
  }
  bound_.notify_all();
}

// The caller must hold mutex_.
std::shared_ptr<SourceRelay::Slot> SourceRelay::find_slot(std::string_view token) {
  std::shared_ptr<Slot> found;
  for (const auto& s : slots_) {
    if (same_token(s->token, token)) found = s;  // no early exit: every slot is compared
  }
  return found;
}

void SourceRelay::accept_loop() {
  while (!stopping_) {
    pollfd p[2] = {{listener_.fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    // No time limit: without a connection, the write to wake_ is what ends this wait.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0 || stopping_) return;
    platform::UniqueFd socket(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (socket.fd < 0) continue;
    // Ended threads are joined here, when the next connection arrives, and not as they finish.
    connections_.remove_if([](const auto& c) {
      if (!c->done) return false;
      c->thread.join();
      return true;
    });
    // Counted after the clean-up, so ended connections take no place. Past the limit the new
    // socket is dropped without a reply.
    if (connections_.size() >= kRelayConnectionLimit) continue;
    auto& c = connections_.emplace_back(std::make_unique<Connection>());
    c->socket = std::move(socket);
    // The raw pointer stays valid because the Connection lives on the heap and is destroyed after
    // its thread is joined.
    c->thread = std::thread([this, raw = c.get()] {
      serve(*raw);
      // The reader sees the end now; the descriptor itself is closed when the thread is
      // joined, so the relay's own shutdown never meets a number reused elsewhere.
      ::shutdown(raw->socket.fd, SHUT_RDWR);
      raw->done = true;
    });
  }
}

void SourceRelay::serve(Connection& connection) {
  const int fd = connection.socket.fd;
  auto answer = [fd](std::string_view status) {
    send_all(fd,
             fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
  };
  const auto head = read_head(fd, stopping_);
  if (!head) return;
  const std::string_view request_line = std::string_view(*head).substr(0, head->find("\r\n"));
  const std::size_t space = request_line.find(' ');
  const std::string_view method = request_line.substr(0, space);
  const bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) return answer("405 Method Not Allowed");
  // A line without a space is kept whole: a bare "GET" becomes the target "GET" and is answered
  // with 400.
  std::string_view target = request_line.substr(space == std::string_view::npos ? 0 : space + 1);
  target = target.substr(0, target.find(' '));
  if (!target.starts_with('/')) return answer("400 Bad Request");
  target.remove_prefix(1);

  std::shared_ptr<Slot> slot;
  {
    std::unique_lock lock(mutex_);
    slot = find_slot(target);
    if (!slot) return answer("404 Not Found");
    // Sleeps with the mutex released, so bind and close_address can get in. There is no time
    // limit.
    bound_.wait(lock, [&] { return stopping_ || slot->closed || slot->file.fd >= 0; });
    // Tests the file and not `closed`: a slot that was bound and then closed is still served to a
    // request that had found it.
    if (slot->file.fd < 0) return answer("404 Not Found");
  }
  // Bound once and never rebound, so the descriptor and size are read without the lock.
  const std::uint64_t size = slot->size;
  const RangeAsked range = parse_range(header_value(*head, "range"), size);
  if (range.kind == RangeAsked::Kind::Unsatisfiable) {
    send_all(fd, fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n",
                             size));
    return;
  }
  const bool partial = range.kind == RangeAsked::Kind::Part;
  const std::uint64_t first = partial ? range.first : 0;
  // Both ends are inclusive: 200..299 is 100 bytes.
  const std::uint64_t length = partial ? range.last - first + 1 : size;
  std::string response_head =
      partial ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n",
                            first, range.last, size)
              : std::string("HTTP/1.1 200 OK\r\n");
  response_head += fmt::format(
      "Accept-Ranges: bytes\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", length);
  // HEAD gets the same headers as GET, with the length the body would have.
  if (!send_all(fd, response_head) || head_only) return;
  std::string chunk(kRelayChunkBytes, '\0');
  for (std::uint64_t offset = first, left = length; left > 0 && !stopping_;) {
    // pread leaves the file position alone, so several connections can read one descriptor at
    // once. 600 KiB goes out as reads of up to 256, 256 and 88 KiB.
    const ssize_t n =
        ::pread(slot->file.fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()),
                static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank: the reader sees a short body
    if (!send_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace varnica::services::transcode
