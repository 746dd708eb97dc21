// The router: maps method and path to a handler, with route groups, path parameters, a
// trailing catch-all, mounted services and layers (middleware). It is built once on one thread;
// afterwards `handle` and `body_limit` may be called from any number of threads at once.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::http {

// A route handler: synchronous, run on one of the server's handler threads. An AppError is answered through
// app_error_response; an exception escaping it is answered as Internal "Task join error: ...".
using Handler = std::function<AppResult<Response>(const Request&)>;
// Something that answers any request: a mounted service, the inside of a layer.
using Service = std::function<Response(const Request&)>;
// A layer gets the request and the service it wraps; it may answer by itself or call `next`
// and change what comes back.
using Layer = std::function<Response(const Request&, const Service& next)>;

// The largest request body a handler may read unless its route says otherwise (2 MiB).
inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

// Where a mounted service runs. Blocking: on a handler thread, like every handler. Inline: on
// the connection's own I/O thread, for services that only stat, open and read small local
// files (static files), where the hop to the pool and back costs more than the work; every
// layer around such a mount must then be non-blocking for its paths too.
enum class MountRun { Blocking, Inline };

// How the server should take one request, decided from its method and path.
struct Dispatch {
  std::uint64_t body_limit = kDefaultBodyLimit;
  bool runs_inline = false;
  // The handler reads the body as it arrives, through Request::body_reader.
  bool streams_body = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for `method` on `path`. A path is "/" or "/"-separated segments, each
  // a literal, a parameter "{name}" (one non-empty segment) or, last only, a catch-all
  // "{*name}" (the non-empty rest of the path, slashes included). Several methods on one path
  // form one route; registering a method twice on a path, or a malformed pattern, is a
  // programming error and throws std::logic_error while the router is built.
  Router& route(Method method, std::string_view path, Handler handler);
  Router& get(std::string_view path, Handler h) { return route(Method::Get, path, std::move(h)); }
  Router& post(std::string_view path, Handler h) { return route(Method::Post, path, std::move(h)); }
  Router& put(std::string_view path, Handler h) { return route(Method::Put, path, std::move(h)); }
  Router& patch(std::string_view path, Handler h) {
    return route(Method::Patch, path, std::move(h));
  }
  Router& del(std::string_view path, Handler h) {
    return route(Method::Delete, path, std::move(h));
  }
  // Registers `handler` for `method` on `path` like `route`, but the body is not read before
  // the handler runs: the handler reads it as it arrives through Request::body_reader, which
  // gives TooLarge once more than `body_limit()` bytes come (asked for each request, so the
  // limit may live in state that exists only once requests come).
  using BodyLimit = std::function<std::uint64_t()>;
  Router& streamed(Method method, std::string_view path, Handler handler, BodyLimit body_limit);

  // A handler for every method on `path` (used by proxies).
  Router& any(std::string_view path, Handler handler);

  // Adds every route of `group` under `prefix` (e.g. "/api/tags"); the group's "/" route
  // answers at the prefix itself. Handlers of the group see `Request::path` without the prefix.
  // Layers already applied to the group stay with its routes.
  Router& nest(std::string_view prefix, Router group);

  // Hands every request for `prefix`, `prefix`/ and anything below it, whatever the method, to
  // `service`, which sees the path with the prefix removed ("/" when nothing is left). Request
  // bodies up to `body_limit` bytes are read for it.
  Router& mount(std::string_view prefix, Service service,
                std::uint64_t body_limit = kDefaultBodyLimit, MountRun run = MountRun::Blocking);

  // The answer for requests no route or mount claims; by default 404 with an empty body.
  Router& fallback(Service service);

  // Wraps everything registered so far (routes, their 405 answers, mounts and the current
  // fallback) in `layer`; later registrations are outside it. Layers added later are outer.
  Router& layer(const Layer& layer);

  // Routes and answers one request; never throws.
  Response handle(Request request) const;

  // The body limit of whatever would answer `method` on `path` (kDefaultBodyLimit when
  // nothing claims it), whether it runs inline (only an Inline mount does) and whether its
  // handler reads the body as it arrives (a streamed route).
  Dispatch dispatch(Method method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnica::http
