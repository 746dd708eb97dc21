// Feeds arbitrary bytes to the request readers: the first byte splits the input into a
// request target (query string) and a JSON body, which every reader then reads.
#include "http/readers.hpp"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnica::http;
  if (size == 0) return 0;
  const std::size_t split = data[0] % (size);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view target = rest.substr(0, std::min(split, rest.size()));
  const std::string_view body = rest.substr(std::min(split, rest.size()));

  Request request;
  if (!request.set_target("/x?" + std::string(target)).empty()) return 0;
  request.headers.set("content-type", "application/json");
  request.body = std::string(body);
  request.path_params = {{"id", std::string(target)}};

  const QueryReader query(request);
  for (const char* key : {"path", "library_id", "limit", "flag"}) {
    (void)query.optional_text(key);
    (void)query.optional_i64(key);
    (void)query.optional_f64(key);
    (void)query.optional_bool(key);
  }
  (void)path_i64(request, "id");
  (void)path_text(request, "id");
  if (auto fields = JsonFields::from(request)) {
    for (const char* key : {"path", "name", "recursive", "ids"}) {
      (void)fields->optional_text(key);
      (void)fields->optional_i64(key);
      (void)fields->optional_boolean(key);
      (void)fields->optional_f64(key);
    }
  }
  return 0;
}
