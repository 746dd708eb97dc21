// The HTTP response as handlers build it: status, headers and either a body text or a
// streaming body (files with ranges, server-sent events, relays). Our own type, independent of
// the server library. A Response is a plain value handed from the handler to the server.
#pragma once
#include "core/app_error.hpp"
#include "core/result.hpp"
#include "http/request.hpp"

#include <nlohmann/json_fwd.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnica::http {

// One piece of a streaming body: some bytes, the normal end, or a failure (the connection is
// then closed, since HTTP/1.1 cannot report an error once the head is sent).
struct StreamChunk {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string data;  // the bytes of Data; the reason of Error

  static StreamChunk bytes(std::string d) { return {Kind::Data, std::move(d)}; }
  static StreamChunk end() { return {Kind::End, {}}; }
  static StreamChunk error(std::string reason) { return {Kind::Error, std::move(reason)}; }
};

// What the sending connection lends a streaming body: its I/O executor (a strand: the body's
// start, read and cancel calls come from it) and the blocking pool. Defined in
// http/stream_context.hpp, which only implementations of bodies include.
struct StreamContext;

// A response body produced piece by piece while the connection sends it. The server calls
// start once, then read again after each delivered piece, all from the connection's strand.
// A body waits without holding any thread: for long waits (events) it arms a timer or a wake-up
// on the strand, for blocking reads (files, peers) it posts a job to the blocking pool.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  // The total length when known in advance (sent as content-length); else the body is sent with
  // chunked transfer encoding.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
  virtual void start(const StreamContext& context) = 0;
  // Asks for the next piece; `deliver` must be called exactly once, from any thread, unless the
  // body is cancelled first.
  virtual void read(std::function<void(StreamChunk)> deliver) = 0;
  // The client went away or the response was a HEAD answer: stop, and release (without calling)
  // any pending `deliver`.
  virtual void cancel() = 0;
};

// A byte range of an open regular file that the server sends straight from the file
// (sendfile), with no copy through the program. Owns the descriptor and closes it when dropped.
class FileSlice {
 public:
  FileSlice(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  ~FileSlice();
  FileSlice(const FileSlice&) = delete;
  FileSlice& operator=(const FileSlice&) = delete;

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

struct Response {
  // Declared so that Response is no aggregate: a reader's result<T, Response> must not take a
  // number or a JSON value for a Response.
  Response() = default;

  std::uint16_t status = 200;
  Headers headers;
  std::string body;                    // sent when `stream` and `file` are empty
  std::shared_ptr<StreamBody> stream;  // when set, `body` is ignored
  std::shared_ptr<FileSlice> file;     // when set, `body` and `stream` are ignored
};

// Status 200 (or `status`) with the value written compactly (invalid UTF-8 replaced) and
// content type "application/json".
Response json_response(const nlohmann::json& value, std::uint16_t status = 200);
// A plain-text answer, content type "text/plain; charset=utf-8".
Response text_response(std::uint16_t status, std::string text);
// A status with an empty body.
Response empty_response(std::uint16_t status);
// The status code, a blank and its standard reason phrase ("416 Range Not Satisfiable").
std::string status_line_text(std::uint16_t status);
// The HTTP form of an AppError: its status and the compact body {"detail": message}.
Response app_error_response(const AppError& error);
// A streaming answer with the given status and content type.
Response stream_response(std::uint16_t status, std::string content_type,
                         std::shared_ptr<StreamBody> body);

// How file_response treats a Range header it cannot read or that asks for several ranges:
// Lenient answers the whole file; Strict answers 416 with "bytes */size", an empty body for
// an unreadable header and "Cannot serve multipart range requests" for several ranges.
enum class RangePolicy { Lenient, Strict };

// Serves a file: single byte ranges ("bytes=a-b", "bytes=a-", "bytes=-n") answer 206 with
// content-range, an unsatisfiable range 416 with "bytes */size", other ranges by `ranges`;
// "last-modified" is sent, "if-unmodified-since" answered 412 when the file is newer and
// "if-modified-since" 304 when it is not;
// "accept-ranges: bytes" always. Small answers (thumbnails, preview frames) go out as a
// FileSlice; larger ones are read in pieces on the blocking pool while they are sent. Fails
// with an I/O error when the file cannot be opened or is not a regular file. Call it from a
// handler (it stats the file).
Result<Response> file_response(const Request& request, const std::filesystem::path& file,
                               std::string content_type, RangePolicy ranges = RangePolicy::Lenient);
// The same for a regular file the caller opened and examined: `fd` is taken over.
Response file_response(const Request& request, int fd, const struct stat& st,
                       std::string content_type, RangePolicy ranges = RangePolicy::Lenient);

// Lets boost::system::result<T, Response> (a reader's result) exist; never used on purpose.
[[noreturn]] void throw_exception_from_error(const Response& r, const boost::source_location& loc);

}  // namespace varnica::http
