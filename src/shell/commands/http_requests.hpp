// The page's own HTTP requests outside its cross-origin rules, to http and https addresses
// only. `fetch` with {clientConfig} makes a request and answers its id (rid); `fetch_send`
// sends it and answers the response head, `fetch_read_body` the body as bytes; `fetch_cancel`
// ends and drops a request at any step, `fetch_cancel_body` the body of a sent one. `fetch`
// with the request's fields at the top level sends it at once and answers {status, body}.
// Redirects are never followed: each address the request goes to is one the page named.
// Every member may be called from any thread; sending and reading block.
#pragma once
#include "core/result.hpp"
#include "services/http_client.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace varnica::shell::commands {

// Whether `url` is an http or https address of some host and port.
bool fetch_scope_allows(std::string_view url);

// The request a page describes: `url` (within the scope), `method`, `headers` (texts without
// line breaks), `body` (text or null) and `timeoutMs` (the whole exchange's limit, 10 s by
// default, at most 60 s). The error words what is wrong.
Result<services::OutgoingRequest> page_request(const nlohmann::json& fields);

class PageRequests {
 public:
  // One "plugin:http|..." command; nothing for a name of another group.
  std::optional<Result<nlohmann::ordered_json>> command(std::string_view name,
                                                        const nlohmann::json& args);

 private:
  struct Pending {
    services::OutgoingRequest request;
    std::atomic<bool> cancelled{false};
    bool sending = false, reading = false;
    // Set once sent; its body is read or dropped after.
    std::unique_ptr<services::StreamingResponse> response;
  };
  Result<std::shared_ptr<Pending>> find(std::uint64_t rid) const;
  Result<nlohmann::ordered_json> send(std::uint64_t rid);
  Result<nlohmann::ordered_json> read_body(std::uint64_t rid);
  Result<nlohmann::ordered_json> cancel(std::uint64_t rid, bool body_only);

  mutable std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> requests_;
};

}  // namespace varnica::shell::commands
