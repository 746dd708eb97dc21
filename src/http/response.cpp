#include "http/response.hpp"

#include "http/stream_context.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace varnica::http {
namespace {

constexpr std::size_t kFirstFilePiece = 64 * 1024;
constexpr std::size_t kLargestFilePiece = 256 * 1024;
// Answers up to this size (thumbnails, preview frames) are sent by the connection itself
// with sendfile; larger ones (videos) stream through the blocking pool, so a cold disk read
// never stalls a connection loop for long.
constexpr std::uint64_t kInlineFileBytes = 512 * 1024;

// A file (or a byte range of it) read on the blocking pool while the connection sends it: the
// next piece is read while the last one is written, and pieces grow from the first size to
// the largest, so a seek's first bytes leave soon and a long read costs few hand-overs
// between threads.
class FileBody final : public StreamBody, public std::enable_shared_from_this<FileBody> {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), length_(length), offset_(offset), remaining_(length) {}
  ~FileBody() override { ::close(fd_); }

  std::optional<std::uint64_t> size() const override { return length_; }
  void start(const StreamContext& context) override { blocking_.emplace(context.blocking); }
  void read(std::function<void(StreamChunk)> deliver) override {
    std::unique_lock lock(mutex_);
    if (ready_) {
      StreamChunk chunk = std::move(*ready_);
      ready_.reset();
      read_ahead();
      lock.unlock();
      deliver(std::move(chunk));
      return;
    }
    if (!reading_ && remaining_ == 0) {
      lock.unlock();
      deliver(StreamChunk::end());
      return;
    }
    waiting_ = std::move(deliver);
    read_ahead();
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    waiting_ = nullptr;
  }

 private:
  // Starts reading the next piece unless one is being read, none is left or reading failed.
  // Mutex held.
  void read_ahead() {
    if (reading_ || remaining_ == 0 || cancelled_ || failed_) return;
    reading_ = true;
    const std::uint64_t at = offset_;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, piece_));
    offset_ += length;
    remaining_ -= length;
    piece_ = std::min(piece_ * 2, kLargestFilePiece);
    boost::asio::post(*blocking_, [self = shared_from_this(), at, length] {
      self->arrived(self->read_piece(at, length));
    });
  }

  void arrived(StreamChunk chunk) {
    std::function<void(StreamChunk)> deliver;
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      if (cancelled_) return;
      failed_ = chunk.kind == StreamChunk::Kind::Error;
      if (!waiting_) {
        ready_ = std::move(chunk);
        return;
      }
      deliver = std::move(waiting_);
      waiting_ = nullptr;
      read_ahead();
    }
    deliver(std::move(chunk));
  }

  StreamChunk read_piece(std::uint64_t at, std::size_t length) const {
    std::string piece(length, '\0');
    for (std::size_t got = 0; got < length;) {
      const ssize_t n =
          ::pread(fd_, piece.data() + got, length - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return StreamChunk::error(std::strerror(errno));
      if (n == 0) return StreamChunk::error("file shrank while it was sent");
      got += static_cast<std::size_t>(n);
    }
    return StreamChunk::bytes(std::move(piece));
  }

  const int fd_;
  const std::uint64_t length_;
  std::optional<boost::asio::thread_pool::executor_type> blocking_;
  std::mutex mutex_;         // over the members below
  std::uint64_t offset_;     // where the next piece starts
  std::uint64_t remaining_;  // bytes not yet given to a read
  std::size_t piece_ = kFirstFilePiece;
  bool reading_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
  std::optional<StreamChunk> ready_;
  std::function<void(StreamChunk)> waiting_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT". Worked out by hand: gmtime_r takes the process-wide time
// zone lock, which every file answer on every connection thread would queue for.
std::string http_date(std::time_t t) {
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);  // 1970-01-01: Thursday
  // Days since 1970-01-01 to year, month and day (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1000 || year > 9999) {
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[weekday], day,
                       kMonths[static_cast<std::size_t>(month - 1)], year, secs / 3600,
                       secs / 60 % 60, secs % 60);
  }
  // Four-digit years by hand: parsing the format costs fmt more than all the rest here.
  char text[29];
  const auto two = [&](std::size_t at, std::int64_t v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(text, kDays[weekday].data(), 3);
  text[3] = ',';
  text[4] = ' ';
  two(5, day);
  text[7] = ' ';
  std::memcpy(text + 8, kMonths[static_cast<std::size_t>(month - 1)].data(), 3);
  text[11] = ' ';
  two(12, year / 100);
  two(14, year % 100);
  text[16] = ' ';
  two(17, secs / 3600);
  text[19] = ':';
  two(20, secs / 60 % 60);
  text[22] = ':';
  two(23, secs % 60);
  std::memcpy(text + 25, " GMT", 4);
  return std::string(text, sizeof text);
}

// Reads the preferred HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT"); nullopt otherwise.
std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeAnswer { Whole, Part, Unsatisfiable, Malformed, Several };

// Reads a Range header against a file of `size` bytes.
RangeAnswer read_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeAnswer::Malformed;
  const std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return RangeAnswer::Several;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Malformed;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  if (a.empty()) {  // suffix range: the last n bytes
    const auto n = parse_u64(b);
    if (!n) return RangeAnswer::Malformed;
    if (*n == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    out.first = *n >= size ? 0 : size - *n;
    out.last = size - 1;
    return RangeAnswer::Part;
  }
  const auto first = parse_u64(a);
  if (!first) return RangeAnswer::Malformed;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = parse_u64(b);
    if (!l || *l < *first) return RangeAnswer::Malformed;
    last = std::min(*l, last);
  }
  if (*first >= size) return RangeAnswer::Unsatisfiable;
  out.first = *first;
  out.last = last;
  return RangeAnswer::Part;
}

}  // namespace

FileSlice::~FileSlice() {
  ::close(fd_);
}

Response json_response(const nlohmann::json& value, std::uint16_t status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response text_response(std::uint16_t status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response empty_response(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

std::string status_line_text(std::uint16_t status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

Response app_error_response(const AppError& error) {
  return json_response(nlohmann::json{{"detail", error.message()}}, error.status());
}

Response stream_response(std::uint16_t status, std::string content_type,
                         std::shared_ptr<StreamBody> body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.stream = std::move(body);
  return r;
}

Result<Response> file_response(const Request& request, const std::filesystem::path& file,
                               std::string content_type, RangePolicy ranges) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::io(file.string() + ": " + std::strerror(errno));
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (!stat_ok || !S_ISREG(st.st_mode)) {
    const std::string reason = stat_ok ? "not a regular file" : std::strerror(errno);
    ::close(fd);
    return Error::io(file.string() + ": " + reason);
  }
  return file_response(request, fd, st, std::move(content_type), ranges);
}

Response file_response(const Request& request, int fd, const struct stat& st,
                       std::string content_type, RangePolicy ranges) {
  const auto size = static_cast<std::uint64_t>(st.st_size);

  Response r;
  // Its own three, a content range, and those the layers around add (CORS, caching).
  r.headers.reserve(8);
  r.headers.set("content-type", std::move(content_type));
  r.headers.set("accept-ranges", "bytes");
  r.headers.set("last-modified", http_date(st.st_mtime));

  if (const std::string* since = request.headers.find("if-unmodified-since")) {
    const auto t = parse_http_date(*since);
    if (t && st.st_mtime > *t) {
      ::close(fd);
      r.status = 412;
      return r;
    }
  }
  if (const std::string* since = request.headers.find("if-modified-since")) {
    const auto t = parse_http_date(*since);
    if (t && st.st_mtime <= *t) {
      ::close(fd);
      r.status = 304;
      return r;
    }
  }

  ByteRange range{0, size == 0 ? 0 : size - 1};
  RangeAnswer answer = RangeAnswer::Whole;
  if (const std::string* header = request.headers.find("range")) {
    answer = read_range(*header, size, range);
  }
  if (answer == RangeAnswer::Malformed || answer == RangeAnswer::Several) {
    // HTTP lets a server ignore a Range it will not serve; the strict form refuses it.
    if (ranges == RangePolicy::Lenient) answer = RangeAnswer::Whole;
  }
  if (answer == RangeAnswer::Unsatisfiable || answer == RangeAnswer::Malformed ||
      answer == RangeAnswer::Several) {
    ::close(fd);
    r.status = 416;
    r.headers.set("content-range", "bytes */" + std::to_string(size));
    if (answer == RangeAnswer::Several) {
      r.headers.set("content-type", "text/plain; charset=utf-8");
      r.body = "Cannot serve multipart range requests";
    }
    return r;
  }
  std::uint64_t offset = 0;
  std::uint64_t length = size;
  if (answer == RangeAnswer::Part) {
    r.status = 206;
    r.headers.set("content-range", "bytes " + std::to_string(range.first) + "-" +
                                       std::to_string(range.last) + "/" + std::to_string(size));
    offset = range.first;
    length = range.last - range.first + 1;
  }
  if (length <= kInlineFileBytes) {
    r.file = std::make_shared<FileSlice>(fd, offset, length);
    return r;
  }
  r.stream = std::make_shared<FileBody>(fd, offset, length);
  return r;
}

void throw_exception_from_error(const Response& r, const boost::source_location&) {
  throw std::runtime_error("unexpected HTTP rejection with status " + std::to_string(r.status));
}

}  // namespace varnica::http
