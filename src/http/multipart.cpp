/*
 * Splits a form body into parts while it streams in. next_part moves place_ from Start through
 * Content and BetweenParts to Over, and read_content is accepted only in Content, so a caller
 * alternates the two. Both work on window_, which fill extends at the back and the parsing steps
 * cut from the front. A failure of the body is remembered in failure_ and outranks a parse error
 * found because the bytes ran out. Once place_ is Over, no call reads further.
 */
#include "http/multipart.hpp"

#include "core/text.hpp"

namespace varnica::http {
namespace {

// A part's head, and the padding before it, may not be longer.
constexpr std::size_t kPartHeadLimit = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which bytes above 127 give where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of parameter `key` in a header value such as `form-data; name="a"`; quoted
// values may escape with a backslash.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    const std::size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trim_blanks(header.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string value;
    if (j < header.size() && header[j] == '"') {
      for (++j; j < header.size() && header[j] != '"'; ++j) {
        // The backslash is dropped and the byte after it kept, so an escaped quote does not end
        // the value: "a\"b" reads as a"b.
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value += header[j];
      }
      if (j < header.size()) ++j;
      // Searching from past the closing quote keeps a semicolon inside the quotes from being taken
      // for a separator.
      i = header.find(';', j);
    } else {
      const std::size_t end = header.find(';', j);
      value = std::string(trim_blanks(header.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(const Request& request) {
  const std::string* type = request.headers.find("content-type");
  if (!type) return std::nullopt;
  const std::string_view t = *type;
  if (lower(trim_blanks(t.substr(0, t.find(';')))) != "multipart/form-data") return std::nullopt;
  auto boundary = parameter(t, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

FormReader::FormReader(BodyReader& body, std::string_view boundary)
    : body_(body), dash_("--" + std::string(boundary)), delimiter_("\r\n" + dash_) {}

bool FormReader::fill() {
  // A failed body is not read again; the first failure stands.
  if (failure_) return false;
  BodyReader::Piece piece = body_.read();
  switch (piece.status) {
    case BodyReader::Status::Data:
      window_ += piece.bytes;
      return true;
    case BodyReader::Status::End:
      return false;
    case BodyReader::Status::TooLarge:
      failure_ = Step::TooLarge;
      return false;
    case BodyReader::Status::Failed:
      failure_ = Step::Malformed;
      return false;
  }
  return false;
}

bool FormReader::ensure(std::size_t n) {
  while (window_.size() < n) {
    if (!fill()) return false;
  }
  return true;
}

// The body's own failure wins, so a head cut short by the size limit is reported as TooLarge even
// when the caller passes Malformed.
FormReader::Step FormReader::fail(Step step) {
  place_ = Place::Over;
  return failure_.value_or(step);
}

FormReader::Content FormReader::pass_to_delimiter(const Sink& sink) {
  // The last bytes may begin a delimiter that the next piece completes.
  const std::size_t keep = delimiter_.size() - 1;
  for (;;) {
    const std::size_t at = window_.find(delimiter_);
    if (at != std::string::npos) {
      // With nothing before the delimiter the sink is not called, so an empty part ends as Done
      // without a piece.
      const bool taken = at == 0 || sink(std::string_view(window_).substr(0, at));
      window_.erase(0, at + delimiter_.size());
      if (taken) return Content::Done;
      place_ = Place::Over;
      return Content::Stopped;
    }
    if (window_.size() > keep) {
      // With boundary X the delimiter has 5 bytes and 4 are kept: of abcdef\r\n, abcd is handed on
      // and ef\r\n waits, so a following --X still completes the delimiter.
      const std::size_t n = window_.size() - keep;
      if (!sink(std::string_view(window_).substr(0, n))) {
        place_ = Place::Over;
        return Content::Stopped;
      }
      window_.erase(0, n);
    }
    if (!fill()) {
      place_ = Place::Over;
      return failure_ == Step::TooLarge ? Content::TooLarge : Content::Malformed;
    }
  }
}

FormReader::Step FormReader::next_part() {
  const auto drop = [](std::string_view) { return true; };
  switch (place_) {
    case Place::Over:
      return fail(Step::Malformed);
    case Place::Content:
      // Content the caller left unread has to be passed over to reach the next delimiter. drop
      // accepts every piece, so Stopped cannot come back here.
      switch (read_content(drop)) {
        case Content::Done:
          break;
        case Content::TooLarge:
          return Step::TooLarge;
        default:
          return Step::Malformed;
      }
      break;
    // A delimiter at the very start of the body has no line break before it, so dash_ is tried
    // before the search for delimiter_.
    case Place::Start:
      // The first delimiter opens the body, or follows a preamble that is dropped.
      if (ensure(dash_.size()) && window_.compare(0, dash_.size(), dash_) == 0) {
        window_.erase(0, dash_.size());
      } else if (pass_to_delimiter(drop) != Content::Done) {
        return fail(Step::Malformed);
      }
      break;
    case Place::BetweenParts:
      break;
  }
  place_ = Place::BetweenParts;
  return read_head();
}

FormReader::Step FormReader::read_head() {
  if (!ensure(2)) return fail(Step::Malformed);
  if (window_.compare(0, 2, "--") == 0) {  // the closing delimiter; the epilogue is dropped
    // Each piece is cleared as it comes, so a long epilogue does not pile up in memory.
    window_.clear();
    while (fill()) window_.clear();
    place_ = Place::Over;
    return failure_.value_or(Step::End);
  }
  // Nothing is cut from the window until the head is whole, so pos stays a valid offset while fill
  // appends.
  std::size_t pos = 0;
  for (;;) {  // transport padding
    while (pos < window_.size() && (window_[pos] == ' ' || window_[pos] == '\t')) ++pos;
    if (pos < window_.size() || pos >= kPartHeadLimit || !fill()) break;
  }
  if (!ensure(pos + 2) || window_.compare(pos, 2, "\r\n") != 0) return fail(Step::Malformed);
  pos += 2;
  std::size_t head_end;
  while ((head_end = window_.find("\r\n\r\n", pos)) == std::string::npos) {
    if (window_.size() > kPartHeadLimit || !fill()) return fail(Step::Malformed);
  }
  // However the pieces fell: the last one may have brought the blank line past the limit.
  if (head_end + 4 > kPartHeadLimit) return fail(Step::Malformed);
  head_ = {};
  bool disposition = false;
  // The view is taken only after the last fill, since appending may move the window's storage. The
  // erase below likewise waits until name and filename have been copied out.
  const std::string_view text = window_;
  // head_end is the line break of the last header line; stepping past it gives head_end + 2, which
  // ends the loop.
  for (std::size_t line = pos; line < head_end + 2;) {
    const std::size_t eol = text.find("\r\n", line);
    const std::string_view field = text.substr(line, eol - line);
    line = eol + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    if (lower(trim_blanks(field.substr(0, colon))) != "content-disposition") continue;
    const std::string_view value = trim_blanks(field.substr(colon + 1));
    if (lower(trim_blanks(value.substr(0, value.find(';')))) != "form-data") {
      return fail(Step::Malformed);
    }
    disposition = true;
    head_.name = parameter(value, "name").value_or("");
    head_.filename = parameter(value, "filename");
  }
  if (!disposition) return fail(Step::Malformed);
  window_.erase(0, head_end + 4);
  place_ = Place::Content;
  return Step::Part;
}

FormReader::Content FormReader::read_content(const Sink& sink) {
  if (place_ != Place::Content) return Content::Malformed;
  const Content content = pass_to_delimiter(sink);
  // Any other outcome has already set place_ to Over in pass_to_delimiter.
  if (content == Content::Done) place_ = Place::BetweenParts;
  return content;
}

}  // namespace varnica::http
