// A reader of multipart/form-data bodies (RFC 7578) as they arrive through a BodyReader: the
// parts one after another, each part's content handed on in pieces, so a part of any size
// passes through a small window of memory. One reader per body, used on the handler's thread.
#pragma once
#include "http/request.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::http {

// The boundary of a "multipart/form-data" content type, or nothing when the type is another
// or carries no boundary.
std::optional<std::string> multipart_boundary(const Request& request);

struct FormPartHead {
  std::string name;                     // of Content-Disposition; may be empty
  std::optional<std::string> filename;  // present when the disposition names one
};

class FormReader {
 public:
  // Malformed: not a form with this boundary, or cut off (also when the connection failed).
  // TooLarge: the body passed its route's limit.
  enum class Step { Part, End, Malformed, TooLarge };
  // Stopped: the sink refused a piece.
  enum class Content { Done, Stopped, Malformed, TooLarge };

  using Sink = std::function<bool(std::string_view)>;

  FormReader(BodyReader& body, std::string_view boundary);

  // Steps to the next part, reading past what is left of the current part's content, and
  // reads its head (then head() names it); End after the closing delimiter, once the rest of
  // the body has been read and dropped. A part's head over 64 KiB is Malformed.
  Step next_part();
  const FormPartHead& head() const { return head_; }

  // Hands the current part's content to `sink` in order, in pieces, up to the next delimiter.
  // Once anything but Done has come, the form cannot be read further.
  Content read_content(const Sink& sink);

 private:
  enum class Place { Start, Content, BetweenParts, Over };
  // Appends the body's next piece to the window; false at the body's end or on its failure
  // (then `failure_` says which).
  bool fill();
  // Makes the window hold at least `n` bytes unless the body ends first.
  bool ensure(std::size_t n);
  Step fail(Step step);
  Step read_head();
  // Passes the window's bytes to `sink` up to the next delimiter and steps past it.
  Content pass_to_delimiter(const Sink& sink);

  BodyReader& body_;
  std::string dash_;       // "--" + boundary
  std::string delimiter_;  // "\r\n--" + boundary
  std::string window_;     // read and not yet used
  Place place_ = Place::Start;
  std::optional<Step> failure_;  // Malformed or TooLarge, once the body failed
  FormPartHead head_;
};

}  // namespace varnica::http
