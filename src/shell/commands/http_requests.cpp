/*
 * Runs the page's HTTP requests in steps, keeping each request in a map under the rid the page was
 * given. One command stores the request, the next opens the exchange and stores the response, a
 * third drains the body and drops the entry, and a cancel may arrive from another thread in
 * between. mutex_ guards the map and the state of each Pending but is released while the network
 * is waited on; the shared_ptr keeps a Pending alive if a cancel erases its entry meanwhile.
 */
#include "shell/commands/http_requests.hpp"

#include "shell/commands/remote.hpp"
#include "shell/ipc.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kDefaultTimeoutMs = 10'000;
constexpr std::int64_t kMaxTimeoutMs = 60'000;
constexpr std::size_t kBodyLimit = 16u << 20;
constexpr std::chrono::milliseconds kCancelPoll{50};

Result<std::uint64_t> rid_of(std::string_view name, const json& args) {
  const IpcPayload payload{args};
  return IpcArgs(name, payload).uint64("rid");
}

Error no_request(std::uint64_t rid) {
  return Error::other(fmt::format("no request with rid {}", rid));
}

// "Not Found" of "404 Not Found"; empty for a code without a standard phrase.
std::string reason_phrase(int status) {
  const std::string text = services::status_with_reason(status);
  const auto blank = text.find(' ');
  // Cutting at the first blank keeps the blanks inside the phrase: "404 Not Found" is cut at index
  // 3 and gives "Not Found".
  if (blank == std::string::npos || text.find('<') != std::string::npos) return "";
  return text.substr(blank + 1);
}

}  // namespace

bool fetch_scope_allows(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
         parsed->has_authority() && !parsed->host().empty();
}

Result<services::OutgoingRequest> page_request(const json& fields) {
  const auto text = [&](const char* key, std::string fallback) -> Result<std::string> {
    const auto it = fields.find(key);
    if (it == fields.end() || it->is_null()) return fallback;
    if (!it->is_string()) return Error::other(fmt::format("fetch: `{}` must be a text", key));
    return it->get<std::string>();
  };
  if (!fields.is_object()) return Error::other("fetch: the arguments must be an object");
  services::OutgoingRequest request;
  request.url = VARNICA_TRY(text("url", ""));
  // A missing `url` was read as an empty text, which fails this check as well.
  if (!fetch_scope_allows(request.url))
    return Error::other("fetch: only http and https addresses are fetched");
  request.method = VARNICA_TRY(text("method", "GET"));
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  // The comparison is exact, so "get" in lower case is unsupported.
  if (std::find(std::begin(kMethods), std::end(kMethods), request.method) == std::end(kMethods))
    return Error::other("fetch: unsupported method " + request.method);
  request.body = VARNICA_TRY(text("body", ""));
  if (const auto h = fields.find("headers"); h != fields.end() && !h->is_null()) {
    if (!h->is_object()) return Error::other("fetch: `headers` must be an object");
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return Error::other("fetch: header " + name + " must be a text");
      const auto& v = value.get_ref<const std::string&>();
      // Headers are sent as lines of "name: value". A line break inside one would end it and start
      // another header, and a colon in the name would move the point where the value begins.
      if (v.find_first_of("\r\n") != std::string::npos ||
          name.find_first_of("\r\n:") != std::string::npos)
        return Error::other("fetch: header " + name + " holds a line break");
      request.headers.emplace_back(name, v);
    }
  }
  std::int64_t limit = kDefaultTimeoutMs;
  // A limit that is not an integer is ignored and the default stays. Integers are clamped: 0
  // becomes 1 ms and 90000 becomes 60000 ms.
  if (const auto t = fields.find("timeoutMs"); t != fields.end() && t->is_number_integer())
    limit = std::clamp<std::int64_t>(t->get<std::int64_t>(), 1, kMaxTimeoutMs);
  request.timeout = std::chrono::milliseconds(limit);
  return request;
}

std::optional<Result<ordered_json>> PageRequests::command(std::string_view name, const json& args) {
  using R = Result<ordered_json>;
  if (name == "plugin:http|fetch") {
    if (!args.is_object() || !args.contains("clientConfig")) return native_fetch(args);
    auto request = page_request(args["clientConfig"]);
    if (!request) return R(request.error());
    // page_request checked only the address the page named; a redirect followed by the client
    // would reach one that had not been checked.
    request->follow_redirects = false;
    auto pending = std::make_shared<Pending>();
    pending->request = std::move(*request);
    const std::lock_guard lock(mutex_);
    const std::uint64_t rid = next_rid_++;
    requests_.emplace(rid, std::move(pending));
    return shell::json_result(ordered_json(rid));
  }
  const bool sending = name == "plugin:http|fetch_send";
  const bool reading = name == "plugin:http|fetch_read_body";
  const bool cancelling = name == "plugin:http|fetch_cancel";
  // The fourth name has no flag of its own: fetch_cancel_body is what remains when the other three
  // are false, and it reaches `cancel` with body_only true.
  if (!sending && !reading && !cancelling && name != "plugin:http|fetch_cancel_body")
    return std::nullopt;
  const auto rid = rid_of(name, args);
  if (!rid) return R(rid.error());
  if (sending) return send(*rid);
  if (reading) return read_body(*rid);
  return cancel(*rid, !cancelling);
}

Result<std::shared_ptr<PageRequests::Pending>> PageRequests::find(std::uint64_t rid) const {
  const std::lock_guard lock(mutex_);
  const auto it = requests_.find(rid);
  if (it == requests_.end()) return no_request(rid);
  return it->second;
}

Result<ordered_json> PageRequests::send(std::uint64_t rid) {
  std::shared_ptr<Pending> pending;
  {
    const std::lock_guard lock(mutex_);
    const auto it = requests_.find(rid);
    if (it == requests_.end()) return no_request(rid);
    // `sending` is set under the lock and not cleared again, so of two concurrent sends one wins,
    // and a later one is refused too.
    if (it->second->sending) return Error::other(fmt::format("request {} was sent already", rid));
    it->second->sending = true;
    pending = it->second;
  }
  const services::HttpClient client;
  // Opened without the lock, since this blocks and a cancel needs the mutex to set the flag that
  // the lambda reads.
  auto opened = client.open(
      pending->request, [&] { return pending->cancelled.load(); }, kCancelPoll);
  const std::lock_guard lock(mutex_);
  // The flag is tested under the same lock that publishes the response. A cancel therefore either
  // came first and is seen here, or comes later and finds a response to abort. Its entry is erased
  // already in the first case.
  if (pending->cancelled) return Error::other(fmt::format("request {} was cancelled", rid));
  if (!opened) {
    requests_.erase(rid);
    return Error::other("fetch: " + opened.error().message);
  }
  pending->response = std::move(*opened);
  const services::ResponseHead& head = pending->response->head();
  ordered_json headers = ordered_json::array();
  // Each header becomes a [name, value] pair in an array, so repeated names and their order
  // survive, which an object would lose.
  for (const auto& [n, v] : head.headers) headers.push_back({n, v});
  return shell::json_result(ordered_json{{"status", head.status},
                                         {"statusText", reason_phrase(head.status)},
                                         {"headers", std::move(headers)},
                                         {"url", head.final_url},
                                         {"rid", rid}});
}

Result<ordered_json> PageRequests::read_body(std::uint64_t rid) {
  const auto pending = VARNICA_TRY(find(rid));
  services::StreamingResponse* response = nullptr;
  {
    const std::lock_guard lock(mutex_);
    // The raw pointer stays valid without the lock because `pending` shares ownership and the
    // response is set just once, by `send`.
    response = pending->response.get();
    if (!response) return Error::other(fmt::format("request {} has not been sent", rid));
    if (pending->reading) return Error::other(fmt::format("request {} is being read", rid));
    pending->reading = true;
  }
  std::string body;
  std::optional<std::string> fault;
  // The size is tested before appending, so `body` stays within the limit; one of exactly 16 MiB
  // passes. The loop also ends when a chunk fails to come, and `failure` below tells an error from
  // the normal end.
  while (auto chunk = response->next_chunk()) {
    if (body.size() + chunk->size() > kBodyLimit) {
      response->abort();
      fault = "fetch: the answer is larger than 16 MiB";
      break;
    }
    body += *chunk;
  }
  if (!fault) fault = response->failure();
  const std::lock_guard lock(mutex_);
  // The entry goes whether reading succeeded or not, so a body can be read once. After a cancel it
  // is gone already and this does nothing.
  requests_.erase(rid);
  if (pending->cancelled) return Error::other(fmt::format("request {} was cancelled", rid));
  if (fault) return Error::other(*fault);
  ordered_json bytes = ordered_json::array();
  // unsigned char keeps bytes above 127 positive; the body "Hi" becomes [72,105].
  for (unsigned char c : body) bytes.push_back(c);
  return shell::json_result(std::move(bytes));
}

Result<ordered_json> PageRequests::cancel(std::uint64_t rid, bool body_only) {
  const std::lock_guard lock(mutex_);
  const auto it = requests_.find(rid);
  // A request that has ended is as the page wants it.
  if (it == requests_.end()) return shell::json_result(ordered_json(nullptr));
  Pending& pending = *it->second;
  if (body_only && !pending.response)
    return Error::other(fmt::format("request {} has no body yet", rid));
  // Set before the entry is erased, for a `send` or `read_body` that still holds the Pending and
  // reports the cancel when it takes the lock again.
  pending.cancelled = true;
  if (pending.response) pending.response->abort();
  requests_.erase(it);
  return shell::json_result(ordered_json(nullptr));
}

}  // namespace varnica::shell::commands
