/*
 * Turns a raw request target into the path and decoded query pairs that handlers read, and
 * supplies the method and header lookups around them. set_target splits the target and passes the
 * raw query to parse_query, which cuts it into pairs and sends both halves through form_decode.
 * That and percent_decode share one decoder and differ in how they treat "+" and invalid UTF-8.
 * Lookups are linear scans where the first match wins.
 */
#include "http/request.hpp"

#include "core/utf8.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

namespace varnica::http {
namespace {

// Method::Other has no row, so both lookups below fall through to their own default for it.
constexpr std::array<std::pair<Method, std::string_view>, 7> kMethods = {{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Patch, "PATCH"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, so decoded output is not decoded again: "%2541" gives "%41". The result is never
// longer than the input, so the reserve is enough.
std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the byte "J".
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view method_name(Method m) {
  for (const auto& [method, name] : kMethods) {
    if (method == m) return name;
  }
  return "OTHER";
}

Method parse_method(std::string_view text) {
  for (const auto& [method, name] : kMethods) {
    if (name == text) return method;
  }
  return Method::Other;
}


// The pointer leads into fields_, so a later set, add or remove can leave it dangling.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

std::string Headers::get(std::string_view name) const {
  const std::string* value = find(name);
  return value ? *value : std::string();
}

// The new field goes to the end, not to the place of the one it replaces.
void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// On a refusal path, raw_query and query keep their former values, though has_query may already
// have changed.
std::string Request::set_target(std::string_view target) {
  std::string_view path_part;
  std::string_view query_part;
  has_query = false;
  if (!target.empty() && target.front() == '/') {
    // Origin form, split by hand: a stray "%" in the query is the query reader's business
    // (it is kept as it is), not a reason to refuse the whole request.
    for (unsigned char c : target) {
      // The bytes are taken as unsigned so that those from 0x80 up pass; as negative chars they
      // would count as below 0x20.
      if (c <= 0x20 || c == 0x7F) return "invalid character in request target";
    }
    const std::size_t q = target.find('?');
    path_part = target.substr(0, q);
    if (q != std::string_view::npos) {
      has_query = true;
      query_part = target.substr(q + 1);
    }
  } else {
    auto parsed = boost::urls::parse_absolute_uri(target);
    if (!parsed) return parsed.error().message();
    path_part = parsed->encoded_path();
    has_query = parsed->has_query();
    if (has_query) query_part = parsed->encoded_query();
  }
  // An absolute URL may have no path at all; it becomes "/".
  path = path_part.empty() ? std::string("/") : std::string(path_part);
  original_path = path;
  raw_query = has_query ? std::string(query_part) : std::string();
  query = parse_query(raw_query);
  return {};
}

const std::string* Request::path_param(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string Request::peer_address() const {
  return peer_ip + ":" + std::to_string(peer_port);
}

// UTF-8 is repaired only after decoding, since one character can span several escapes, as in
// "%C3%A9".
std::string form_decode(std::string_view text) {
  return utf8_lossy(decode(text, true));
}

std::string percent_decode(std::string_view text) {
  return decode(text, false);
}

// Splitting comes before decoding, so "%26" and "%3D" stay data. "a=1&&b" gives ("a", "1") and
// ("b", "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view piece = raw_query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace varnica::http
