// The HTTP request as route handlers and layers see it: our own type, independent of the
// server library. A Request is a plain value; it is built by the server on its I/O thread and
// then read (never shared for writing) by the router and the handler on the blocking pool.
#pragma once
#include "core/text.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::http {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };

// "GET", "HEAD", ...; "OTHER" for Method::Other (the request's own text is in method_text).
std::string_view method_name(Method m);
// The method named by `text` (case-sensitive, as HTTP methods are); Other when unknown.
Method parse_method(std::string_view text);

// Header fields with case-insensitive names, kept in the order they were added.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nullptr when absent.
  const std::string* find(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every field of `name` by one field.
  void set(std::string name, std::string value);
  // Appends a field, keeping those of the same name.
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  // Room for `n` fields without growing.
  void reserve(std::size_t n) { fields_.reserve(n); }

  std::size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// The body of a request whose route reads it as it arrives (Router::streamed) instead of
// whole. Read from the handler's thread only; each read blocks it until the connection has
// the next piece.
class BodyReader {
 public:
  enum class Status {
    Data,      // `bytes` holds the next piece (never empty)
    End,       // the body is over
    TooLarge,  // the body exceeds the route's limit; nothing more is read
    Failed,    // the connection failed or the server stops; nothing more is read
  };
  struct Piece {
    Status status = Status::End;
    std::string bytes;
  };
  virtual ~BodyReader() = default;
  // The next piece; once one is not Data, every later call gives the same status.
  virtual Piece read() = 0;
};

struct Request {
  Method method = Method::Get;
  std::string method_text = "GET";
  // The path as the handler sees it, still percent-encoded: inside a route group the group's
  // prefix is removed ("/" when nothing is left). Layers that need the full path read
  // `original_path`, which the router never changes.
  std::string path = "/";
  std::string original_path = "/";
  std::string raw_query;  // the text after "?" (without it); empty when there is none
  bool has_query = false;  // the target had a "?", even with nothing after it
  // The query decoded as application/x-www-form-urlencoded, pairs in request order.
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  // Set for a route that reads its body as it arrives; `body` then stays empty.
  std::shared_ptr<BodyReader> body_reader;
  // Set by the server when the body exceeded the limit of what answers the path; `body` is
  // then empty. The router answers 413 instead of running a route handler; a mounted service
  // sees the flag and answers for itself.
  bool body_too_large = false;
  // Captured path parameters by name, percent-decoded; set by the router.
  std::vector<std::pair<std::string, std::string>> path_params;
  // The peer's IPv4 address ("127.0.0.1") and port.
  std::string peer_ip;
  std::uint16_t peer_port = 0;

  // Sets path, original_path, raw_query and query from a request target ("/a/b?x=1", or an
  // absolute URL whose path and query are taken). Returns "" on success, else the reason the
  // target is not a valid URL.
  std::string set_target(std::string_view target);

  // The decoded value of a path parameter, or nullptr when the route has no such parameter.
  const std::string* path_param(std::string_view name) const;
  // "ip:port", the usual text of a socket address.
  std::string peer_address() const;
};

// Decodes application/x-www-form-urlencoded text: "+" is a space, "%" and two hex digits a
// byte (a "%" not followed by two hex digits stays as it is); invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);
// Splits a query string at "&" (empty pieces skipped) and each piece at its first "=".
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);
// Decodes "%" escapes only ("+" stays); the bytes are returned as they are.
std::string percent_decode(std::string_view text);

}  // namespace varnica::http
