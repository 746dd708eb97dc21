/*
 * Runs outgoing requests through libcurl, either collecting the whole answer on the calling thread
 * or streaming it from a worker thread. Both ways prepare a Transfer, set its callbacks and then
 * perform it. The final head is handed over before the first body byte, and the heads of followed
 * redirects are dropped. When streaming, the callbacks queue chunks under a mutex and the reader
 * takes them out; one condition variable wakes both sides.
 */
#include "services/http_client.hpp"

#include "core/text.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace varnica::services {
namespace {

// Past this much unread body the transfer waits for the reader, so a slow client of the
// proxy cannot make us hold a whole remote video in memory.
constexpr std::size_t kMaxBufferedBytes = 4 * 1024 * 1024;

// The static's initialiser runs once even when several threads arrive together, and the others
// wait for it, so no transfer starts before curl's global state is set up.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string trim(std::string s) {
  auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  while (!s.empty() && !not_space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && !not_space(s[i])) ++i;
  return s.substr(i);
}

// One transfer: its curl handle, the head as it is parsed, and the body's destination.
struct Transfer {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;  // owned here: the upload may outlive the caller's request object
  ResponseHead head;
  bool saw_location = false;
  bool following = true;

  // Called once the final head is complete; body bytes after it go to on_body.
  std::function<void(const ResponseHead&)> on_head;
  std::function<bool(const char*, std::size_t)> on_body;  // false aborts
  std::function<bool()> aborted;
  bool head_delivered = false;

  // curl does not copy the header list, so it is freed here, when the transfer is over, and not at
  // the end of prepare.
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }

  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    if (char* url = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      head.final_url = url;
    if (on_head) on_head(head);
  }

  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string line(data, size * n);
    // A status line opens a new response, so what an earlier one left (a 100, a redirect) is
    // thrown away. In `HTTP/1.1 404 Not Found` the first blank is at index 8, and atoi reads 404
    // after it.
    if (line.rfind("HTTP/", 0) == 0) {
      t->head = ResponseHead{};
      t->saw_location = false;
      auto sp = line.find(' ');
      if (sp != std::string::npos) t->head.status = std::atoi(line.c_str() + sp + 1);
    } else if (line == "\r\n" || line == "\n") {
      // An empty line ends a head. A 302 with Location is passed over while curl follows it, but
      // delivered when following is off; a 304 without Location is delivered either way.
      bool informational = t->head.status >= 100 && t->head.status < 200;
      bool redirect =
          t->following && t->saw_location && t->head.status >= 300 && t->head.status < 400;
      if (!informational && !redirect) t->deliver_head();
    } else {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        if (iequals(name, "location")) t->saw_location = true;
        t->head.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
      }
    }
    return size * n;
  }

  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->deliver_head();
    // Returning 0 for a non-empty piece makes curl stop the transfer with a write error.
    if (!t->on_body(data, size * n)) return 0;
    return size * n;
  }

  static int progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    return t->aborted && t->aborted() ? 1 : 0;
  }

  // curl is given pointers into this object (errbuf, body, this), so a Transfer must keep its
  // address from here until it is destroyed. CurlStream::start holds it by unique_ptr, which can
  // be moved into the worker without moving the object.
  Result<void> prepare(const OutgoingRequest& r, const HttpClient::Options& o) {
    global_init();
    curl = curl_easy_init();
    if (!curl) return Error::other("failed to create an HTTP transfer");
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    following = r.follow_redirects;
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, following ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, o.max_redirects);
    if (o.receive_buffer > 0)
      curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(o.receive_buffer));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    if (!o.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file.c_str());
    if (r.timeout)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
    // HEAD needs NOBODY: with a mere custom method curl would wait for a body that does not come.
    // A GET with a body still needs its method set, since POSTFIELDS below turns the request into
    // a POST.
    if (r.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET" || !r.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (!r.body.empty()) {
      body = r.body;
      // The explicit size lets the body contain zero bytes; without it curl would measure the text
      // with strlen. POSTFIELDS does not copy, hence the pointer into this object's own string.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    bool has_expect = false;
    for (const auto& [name, value] : r.headers) {
      if (iequals(name, "expect")) has_expect = true;
      // "Name;" is curl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // curl would otherwise add "Expect: 100-continue" to large bodies on its own.
    if (!has_expect) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    return ok();
  }

  Result<void> perform() { return finish(curl_easy_perform(curl)); }

  // As perform, but driven through `multi`, whose curl_multi_wakeup ends a wait at once: an
  // abort then takes effect without waiting for curl's next progress call (about 1 s while
  // a server sends nothing).
  Result<void> perform_in(CURLM* multi) {
    if (const CURLMcode mc = curl_multi_add_handle(multi, curl); mc != CURLM_OK)
      return Error::other(curl_multi_strerror(mc));
    CURLcode rc = CURLE_OK;
    for (int running = 1;;) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      // A wakeup sent between this test and the poll is kept by curl and ends that poll at once,
      // so an abort does not wait out the 1000 ms. A transfer that has already finished (running
      // is 0) keeps its own result.
      if (mc == CURLM_OK && running > 0 && aborted && aborted()) rc = CURLE_ABORTED_BY_CALLBACK;
      if (mc == CURLM_OK && running > 0 && rc == CURLE_OK)
        mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, curl);
        return Error::other(curl_multi_strerror(mc));
      }
      if (running == 0 || rc != CURLE_OK) break;
    }
    int left = 0;
    // The result of a finished transfer arrives as a message, to be read before the handle is
    // removed, as removal drops it. After an abort seen in the loop there is none, and rc stays as
    // set.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    }
    curl_multi_remove_handle(multi, curl);
    return finish(rc);
  }

 private:
  Result<void> finish(CURLcode rc) {
    if (rc == CURLE_OK) {
      deliver_head();  // a body-less answer
      return ok();
    }
    std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return Error::other(std::move(text));
  }
};

class CurlStream final : public StreamingResponse {
 public:
  // The order matters: abort makes the worker return soon, join waits until it no longer uses this
  // object, and then the multi handle can go.
  ~CurlStream() override {
    abort();
    if (worker_.joinable()) worker_.join();
    if (multi_) curl_multi_cleanup(multi_);
  }

  // The worker can be waiting on cv_ in on_body, when the buffer is full, or in curl_multi_poll;
  // notify_all ends the first wait and curl_multi_wakeup the second. Setting the flag under mu_
  // keeps a waiter from missing it between its check and its sleep.
  void abort() override {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    cv_.notify_all();
    if (multi_) curl_multi_wakeup(multi_);
  }

  // Starts the transfer and waits for its head; an error when none arrives.
  static Result<std::unique_ptr<StreamingResponse>> start(
      const OutgoingRequest& request, const HttpClient::Options& options,
      const std::function<bool()>& abandon = {},
      std::chrono::milliseconds poll = std::chrono::milliseconds(0)) {
    auto stream = std::unique_ptr<CurlStream>(new CurlStream());
    auto transfer = std::make_unique<Transfer>();
    VARNICA_TRY_VOID(transfer->prepare(request, options));
    CurlStream* s = stream.get();
    s->multi_ = curl_multi_init();
    if (!s->multi_) return Error::other("failed to create an HTTP transfer");
    // The callbacks run on the worker with a raw pointer, which stays valid because the destructor
    // joins the worker. head_ is written once, before head_ready_, so head() needs no lock after
    // start returns.
    transfer->on_head = [s](const ResponseHead& head) {
      std::lock_guard lock(s->mu_);
      s->head_ = head;
      s->head_ready_ = true;
      s->cv_.notify_all();
    };
    transfer->on_body = [s](const char* data, std::size_t n) {
      std::unique_lock lock(s->mu_);
      // The limit is tested before the piece is added, so the buffer can pass it by one piece:
      // with 4194303 bytes waiting, a piece of 16384 still goes in and makes 4210687. While this
      // waits, curl reads nothing more from the socket.
      s->cv_.wait(lock, [&] { return s->aborted_ || s->buffered_ < kMaxBufferedBytes; });
      if (s->aborted_) return false;
      s->chunks_.emplace_back(data, n);
      s->buffered_ += n;
      s->cv_.notify_all();
      return true;
    };
    transfer->aborted = [s] {
      std::lock_guard lock(s->mu_);
      return s->aborted_;
    };
    s->worker_ = std::thread([s, t = std::move(transfer)]() mutable {
      auto result = t->perform_in(s->multi_);
      std::lock_guard lock(s->mu_);
      if (!result) s->failure_ = result.error();
      s->done_ = true;
      s->cv_.notify_all();
    });
    std::unique_lock lock(s->mu_);
    const auto arrived = [&] { return s->head_ready_ || s->done_; };
    if (abandon) {
      // wait_for tests `arrived` first, so a head that is already there wins over abandon. abandon
      // runs without the lock; otherwise the worker could not deliver a head meanwhile.
      while (!s->cv_.wait_for(lock, poll, arrived)) {
        lock.unlock();
        const bool dropped = abandon();
        lock.lock();
        if (dropped) {
          lock.unlock();
          return Error::other("request abandoned");  // the stream's destructor ends it
        }
      }
    } else {
      s->cv_.wait(lock, arrived);
    }
    // The transfer ended without a head, so its failure becomes the result. One that breaks after
    // its head still gives a stream, and failure() tells the reason.
    if (!s->head_ready_) {
      Error e = s->failure_.value_or(Error::other("no response"));
      lock.unlock();
      return e;
    }
    return std::unique_ptr<StreamingResponse>(std::move(stream));
  }

  std::optional<std::string> failure() const override {
    std::lock_guard lock(mu_);
    if (aborted_ || !failure_) return std::nullopt;
    return failure_->message;
  }

  std::optional<std::string> next_chunk() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || done_ || aborted_; });
    return take_chunk();
  }

  std::optional<std::string> next_chunk_within(std::chrono::milliseconds limit,
                                               bool& timed_out) override {
    std::unique_lock lock(mu_);
    timed_out = !cv_.wait_for(lock, limit, [&] { return !chunks_.empty() || done_ || aborted_; });
    if (timed_out) return std::nullopt;
    return take_chunk();
  }

 private:
  // With mu_ held and a chunk, the end or an abort at hand.
  std::optional<std::string> take_chunk() {
    // An abort discards what is still queued; the normal end does not. done_ is not looked at
    // here, so the chunks left are handed out first and nullopt follows once the queue is empty.
    if (aborted_ || chunks_.empty()) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= chunk.size();
    cv_.notify_all();
    return chunk;
  }

  CurlStream() = default;

  // Guards the queue, its byte count, the flags and failure_. Reader and worker wait on the same
  // cv_, so changes are announced with notify_all.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool head_ready_ = false;
  bool done_ = false;
  bool aborted_ = false;
  std::optional<Error> failure_;
  CURLM* multi_ = nullptr;  // set before the worker starts, cleaned up after it ends
  std::thread worker_;
};

}  // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::HttpClient(Options options) : options_(options) {
  global_init();
}
HttpClient::~HttpClient() = default;

std::string status_with_reason(int status) {
  static const std::map<int, std::string_view> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"},
      {511, "Network Authentication Required"}};
  const auto it = kReasons.find(status);
  return std::to_string(status) + " " +
         std::string(it == kReasons.end() ? "<unknown status code>" : it->second);
}

Result<BufferedResponse> HttpClient::send(const OutgoingRequest& request) const {
  Transfer t;
  BufferedResponse out;
  VARNICA_TRY_VOID(t.prepare(request, options_));
  t.on_head = [&](const ResponseHead& head) { out.head = head; };
  bool too_long = false;
  t.on_body = [&](const char* data, std::size_t n) {
    // With max_body 10, pieces of 6 and 4 bytes are kept; 6 and 5 would make 11, so the transfer
    // stops before the second is added.
    if (request.max_body && out.body.size() + n > *request.max_body) {
      too_long = true;
      return false;
    }
    out.body.append(data, n);
    return true;
  };
  auto performed = t.perform();
  // Tested first, because curl itself just reports a write error here. The part collected so far
  // is dropped.
  if (too_long) {
    return Error::other("Response body exceeds " + std::to_string(*request.max_body) + " bytes");
  }
  if (!performed) return performed.error();
  return out;
}

Result<std::unique_ptr<StreamingResponse>> HttpClient::open(const OutgoingRequest& request) const {
  return CurlStream::start(request, options_);
}

Result<std::unique_ptr<StreamingResponse>> HttpClient::open(const OutgoingRequest& request,
                                                            const std::function<bool()>& abandon,
                                                            std::chrono::milliseconds poll) const {
  return CurlStream::start(request, options_, abandon, poll);
}

}  // namespace varnica::services
