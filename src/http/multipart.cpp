#include "http/multipart.hpp"

#include "core/text.hpp"

namespace varnica::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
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
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value += header[j];
      }
      if (j < header.size()) ++j;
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

std::optional<std::vector<FormPart>> parse_form_data(std::string_view body,
                                                     std::string_view boundary,
                                                     std::optional<std::string>* failed_part) {
  if (failed_part) failed_part->reset();
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dash;
  std::vector<FormPart> parts;
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    const std::size_t first = body.find(delimiter);  // after a preamble
    if (first == std::string_view::npos) return std::nullopt;
    pos = first + delimiter.size();
  }
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    bool disposition = false;
    for (std::size_t line = pos; line < head_end + 2;) {
      const std::size_t eol = body.find("\r\n", line);
      const std::string_view field = body.substr(line, eol - line);
      line = eol + 2;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      if (lower(trim_blanks(field.substr(0, colon))) != "content-disposition") continue;
      const std::string_view value = trim_blanks(field.substr(colon + 1));
      if (lower(trim_blanks(value.substr(0, value.find(';')))) != "form-data") return std::nullopt;
      disposition = true;
      part.name = parameter(value, "name").value_or("");
      part.filename = parameter(value, "filename");
    }
    if (!disposition) return std::nullopt;
    const std::size_t content = head_end + 4;
    const std::size_t end = body.find(delimiter, content);
    if (end == std::string_view::npos) {  // cut off
      if (failed_part) *failed_part = part.name;
      return std::nullopt;
    }
    part.content = std::string(body.substr(content, end - content));
    parts.push_back(std::move(part));
    pos = end + delimiter.size();
  }
}

}  // namespace varnica::http
