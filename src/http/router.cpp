/*
 * Answers a request by walking its path segments down a tree of nodes to a route or a mount, then
 * calling the service found there. Registration parses patterns, grows the tree and stores
 * services that already carry their error handling and prefix removal, so answering only has to
 * select one. The server matches a path twice: dispatch tells it how to take the body and where to
 * run, then handle produces the answer. Layers wrap what is registered at that moment, so the
 * order of calls matters. Matching takes no lock, so registration must be finished before requests
 * come.
 */
#include "http/router.hpp"

#include "core/log.hpp"

#include <boost/container/small_vector.hpp>

#include <map>
#include <stdexcept>

namespace varnica::http {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::server";
constexpr std::string_view kBodyTooLarge =
    "Failed to buffer the request body: length limit exceeded";

enum class SegmentKind { Literal, Param, CatchAll };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter's name
};

struct Endpoint {
  Method method;
  bool any;
  Service service;
  Router::BodyLimit streamed_limit;  // set for a streamed route
};

struct Route {
  std::vector<Segment> pattern;
  std::vector<Endpoint> endpoints;  // in registration order
  Service not_allowed;              // answers the methods the route lacks (405)
};

struct Mount {
  std::vector<Segment> prefix;
  Service service;
  std::uint64_t body_limit;
  MountRun run;
};

// One step of the path tree. The indices point into the routes and mounts of Impl, with -1 for
// none, and one node can hold all three kinds at once. The param child carries no name, because
// names belong to each route's own pattern.
struct Node {
  // The transparent std::less<> lets match look up a string_view without building a std::string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  int route = -1;      // a route ending here
  int catch_all = -1;  // a route whose catch-all starts after this node
  int mount = -1;      // a mount whose prefix ends here
};

// Splits at each slash: "/a/{id}" gives Literal "a" and Param "id", while "/" gives no segments at
// all. A trailing slash leaves an empty last segment, so "/a/" throws.
std::vector<Segment> parse_pattern(std::string_view path, bool allow_params) {
  if (path.empty() || path.front() != '/') {
    throw std::logic_error("route path must start with '/': " + std::string(path));
  }
  std::vector<Segment> segments;
  if (path == "/") return segments;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view s = path.substr(start, end - start);
    if (s.empty()) throw std::logic_error("empty segment in route path: " + std::string(path));
    if (s.front() == '{') {
      // The shortest parameter is "{x}", three characters; "{}" is refused here. A catch-all needs
      // one more for its star, so "{*}" is refused below.
      if (!allow_params || s.back() != '}' || s.size() < 3) {
        throw std::logic_error("bad parameter in route path: " + std::string(path));
      }
      if (s[1] == '*') {
        if (s.size() < 4 || end != path.size()) {
          throw std::logic_error("catch-all must be last and named: " + std::string(path));
        }
        segments.push_back({SegmentKind::CatchAll, std::string(s.substr(2, s.size() - 3))});
      } else {
        segments.push_back({SegmentKind::Param, std::string(s.substr(1, s.size() - 2))});
      }
    } else {
      segments.push_back({SegmentKind::Literal, std::string(s)});
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  return segments;
}

// The route's methods in registration order, HEAD listed after GET.
std::string allow_list(const Route& route) {
  std::string allow;
  const auto add = [&](std::string_view name) {
    if (!allow.empty()) allow += ',';
    allow += name;
  };
  bool has_head = false;
  // An explicit HEAD endpoint is listed at its own place, so it must not be added a second time
  // after GET. GET then POST gives "GET,HEAD,POST".
  for (const auto& e : route.endpoints) has_head = has_head || e.method == Method::Head;
  for (const auto& e : route.endpoints) {
    add(method_name(e.method));
    if (e.method == Method::Get && !has_head) add("HEAD");
  }
  return allow;
}

// Turns a handler into a Service, so that layers and mounts deal with one kind of callable. Error
// results and exceptions both become responses here, inside any layer, so a layer sees them as
// ordinary answers.
Service handler_service(Handler handler) {
  return [handler = std::move(handler)](const Request& request) -> Response {
    // The server leaves the body empty when it is over the limit, so the handler must not run and
    // take the request for one without a body.
    if (request.body_too_large) return text_response(413, std::string(kBodyTooLarge));
    std::string failure;
    try {
      AppResult<Response> result = handler(request);
      if (result) return std::move(*result);
      return app_error_response(result.error());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    log_error(kLogTarget, "[Server] Handler for " + request.method_text + " " +
                              request.original_path + " failed: " + failure);
    return app_error_response(AppError::internal("Task join error: " + failure));
  };
}

// Lets the inner service see the path without `prefix`. The router only ever passes its own
// (non-const) request down its services, so the path can be swapped in place and restored,
// which avoids copying the body.
Service strip_prefix(std::string prefix, Service inner) {
  return [prefix = std::move(prefix), inner = std::move(inner)](const Request& request) {
    auto& r = const_cast<Request&>(request);
    std::string saved = std::move(r.path);
    // With prefix "/api", "/api/x" becomes "/x" and "/api" becomes "/". Matching went by whole
    // segments, so what remains after the cut begins with a slash.
    r.path = saved.size() > prefix.size() ? saved.substr(prefix.size()) : std::string("/");
    Response response = inner(r);
    r.path = std::move(saved);
    return response;
  };
}

// The inverse of parse_pattern, used in error messages and to compare the parameter names of two
// patterns that end at the same node.
std::string pattern_text(const std::vector<Segment>& segments) {
  std::string text;
  for (const auto& s : segments) {
    text += '/';
    if (s.kind == SegmentKind::Literal) text += s.text;
    if (s.kind == SegmentKind::Param) text += "{" + s.text + "}";
    if (s.kind == SegmentKind::CatchAll) text += "{*" + s.text + "}";
  }
  return text.empty() ? "/" : text;
}

}  // namespace

// Owns the tree and the lists its nodes index. Entries are only appended, so an index stored in a
// node stays valid.
struct Router::Impl {
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<Mount> mounts;
  Node root;
  Service fallback = [](const Request&) { return empty_response(404); };
  bool custom_fallback = false;

  // The node where `segments` end (created as needed); the last catch-all is not walked.
  Node& walk(const std::vector<Segment>& segments) {
    Node* node = &root;
    for (const auto& s : segments) {
      if (s.kind == SegmentKind::CatchAll) break;
      if (s.kind == SegmentKind::Literal) {
        auto& child = node->literals[s.text];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      } else {
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      }
    }
    return *node;
  }

  // Finds or creates the route for a pattern. "/u/{id}" and "/u/{name}" reach the same node and
  // are refused, since one route has one set of names; "/u/{id}/a" and "/u/{name}/b" end at
  // different nodes and may coexist.
  Route& route_for(std::vector<Segment> pattern) {
    Node& node = walk(pattern);
    const bool catch_all = !pattern.empty() && pattern.back().kind == SegmentKind::CatchAll;
    // A catch-all is stored at the node before it: "/files/{*rest}" uses the catch_all slot of
    // "files", leaving its route slot free for "/files".
    int& slot = catch_all ? node.catch_all : node.route;
    if (slot >= 0) {
      Route& existing = *routes[static_cast<std::size_t>(slot)];
      if (pattern_text(existing.pattern) != pattern_text(pattern)) {
        throw std::logic_error("conflicting parameter names: " + pattern_text(existing.pattern) +
                               " and " + pattern_text(pattern));
      }
      return existing;
    }
    auto route = std::make_unique<Route>();
    route->pattern = std::move(pattern);
    // The raw pointer stays valid because routes are held by unique_ptr: growing the vector or
    // moving the Router does not move the Route. The list is built at each 405, so methods
    // registered later appear in it.
    const Route* self = route.get();
    route->not_allowed = [self](const Request&) {
      Response r = empty_response(405);
      r.headers.set("allow", allow_list(*self));
      return r;
    };
    slot = static_cast<int>(routes.size());
    routes.push_back(std::move(route));
    return *routes.back();
  }

  void add_endpoint(Route& route, Endpoint endpoint) {
    for (const auto& e : route.endpoints) {
      // An endpoint for any method overlaps all others, so it must be the only one on its route.
      if (e.any || endpoint.any || e.method == endpoint.method) {
        throw std::logic_error("method registered twice on " + pattern_text(route.pattern));
      }
    }
    route.endpoints.push_back(std::move(endpoint));
  }

  void add_mount(std::vector<Segment> prefix, Service service, std::uint64_t limit, MountRun run) {
    Node& node = walk(prefix);
    if (node.mount >= 0) throw std::logic_error("mounted twice: " + pattern_text(prefix));
    node.mount = static_cast<int>(mounts.size());
    mounts.push_back({std::move(prefix), std::move(service), limit, run});
  }

  // A path's segments and their offsets, held inline for the usual depths: every request is
  // matched twice (for its body limit, then to run it), with no allocation.
  using Segments = boost::container::small_vector<std::string_view, 8>;
  using Offsets = boost::container::small_vector<std::size_t, 8>;

  // The result of a search. The values are views into the path that was searched, so that string
  // must outlive them unchanged.
  struct Match {
    const Route* route = nullptr;
    const Mount* mount = nullptr;
    Segments values;  // captured parameter values in pattern order
  };

  // Literal segments are tried before parameters, parameters before a catch-all, and a mount
  // claims only what no route below it matches.
  bool match(const Node& node, const Segments& segs, const Offsets& offsets, std::string_view path,
             std::size_t i, Match& out) const {
    if (i == segs.size() && node.route >= 0) {
      out.route = routes[static_cast<std::size_t>(node.route)].get();
      return true;
    }
    if (i < segs.size()) {
      if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
        if (match(*it->second, segs, offsets, path, i + 1, out)) return true;
      }
      if (node.param && !segs[i].empty()) {
        out.values.push_back(segs[i]);
        if (match(*node.param, segs, offsets, path, i + 1, out)) return true;
        // The parameter branch failed deeper down, so its value is taken back; otherwise handle
        // would pair later values with the wrong names.
        out.values.pop_back();
      }
      // The rest must not be empty: for "/files/" the last offset is 7, equal to the path's size,
      // so "/files/{*rest}" does not match. For "/files/a/b" the value is "a/b".
      if (node.catch_all >= 0 && offsets[i] < path.size()) {
        out.values.push_back(path.substr(offsets[i]));
        out.route = routes[static_cast<std::size_t>(node.catch_all)].get();
        return true;
      }
    }
    // Reached once everything below has failed, so the deepest mount wins. With a mount on "/a"
    // and a route "/a/b/c", the path "/a/b/x" comes back up to the mount.
    if (node.mount >= 0) {
      out.mount = &mounts[static_cast<std::size_t>(node.mount)];
      return true;
    }
    return false;
  }

  // Cuts the path into segments as parse_pattern does, but keeps empty ones: "/a/" gives "a" and
  // "", and the empty one matches no literal or parameter.
  bool find(std::string_view path, Match& out) const {
    if (path.empty() || path.front() != '/') return false;
    Segments segs;
    Offsets offsets;
    if (path != "/") {
      std::size_t start = 1;
      while (true) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        segs.push_back(path.substr(start, end - start));
        offsets.push_back(start);
        if (end == path.size()) break;
        start = end + 1;
      }
    }
    return match(root, segs, offsets, path, 0, out);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Impl, which
// the header only declares.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(Method method, std::string_view path, Handler handler) {
  Route& r = impl_->route_for(parse_pattern(path, true));
  impl_->add_endpoint(r, {method, false, handler_service(std::move(handler)), nullptr});
  return *this;
}

Router& Router::streamed(Method method, std::string_view path, Handler handler,
                         BodyLimit body_limit) {
  Route& r = impl_->route_for(parse_pattern(path, true));
  impl_->add_endpoint(r,
                      {method, false, handler_service(std::move(handler)), std::move(body_limit)});
  return *this;
}

Router& Router::any(std::string_view path, Handler handler) {
  Route& r = impl_->route_for(parse_pattern(path, true));
  impl_->add_endpoint(r, {Method::Other, true, handler_service(std::move(handler)), nullptr});
  return *this;
}

Router& Router::nest(std::string_view prefix, Router group) {
  if (prefix == "/") throw std::logic_error("a group needs a prefix");
  if (group.impl_->custom_fallback) throw std::logic_error("a nested group cannot have a fallback");
  // Parameters are not allowed in the prefix, because strip_prefix cuts a fixed number of
  // characters from the path.
  const std::vector<Segment> head = parse_pattern(prefix, false);
  const std::string strip(prefix);
  for (auto& route : group.impl_->routes) {
    // The group's "/" route has an empty pattern, so it lands on the prefix itself. The target may
    // be a route this router already has; its methods are then joined, and a duplicate throws.
    std::vector<Segment> pattern = head;
    pattern.insert(pattern.end(), route->pattern.begin(), route->pattern.end());
    Route& target = impl_->route_for(std::move(pattern));
    for (auto& e : route->endpoints) {
      impl_->add_endpoint(
          target, {e.method, e.any, strip_prefix(strip, std::move(e.service)), e.streamed_limit});
    }
  }
  for (auto& m : group.impl_->mounts) {
    std::vector<Segment> pattern = head;
    pattern.insert(pattern.end(), m.prefix.begin(), m.prefix.end());
    // The removals stack: a mount on "/b" in a group under "/a" turns "/a/b/c" into "/b/c", then
    // "/c".
    impl_->add_mount(std::move(pattern), strip_prefix(strip, std::move(m.service)), m.body_limit,
                     m.run);
  }
  return *this;
}

Router& Router::mount(std::string_view prefix, Service service, std::uint64_t body_limit,
                      MountRun run) {
  // Removing "/" from "/x" would leave "x", a path without its leading slash.
  if (prefix == "/") throw std::logic_error("a mount needs a prefix");
  impl_->add_mount(parse_pattern(prefix, false),
                   strip_prefix(std::string(prefix), std::move(service)), body_limit, run);
  return *this;
}

Router& Router::fallback(Service service) {
  impl_->fallback = std::move(service);
  impl_->custom_fallback = true;
  return *this;
}

Router& Router::layer(const Layer& layer) {
  const auto wrap = [&layer](Service& inner) {
    // Each closure keeps its own copy of the layer and takes over the old service as `next`. It
    // lies outside strip_prefix, so the layer sees the path as this router received it, while a
    // layer put on a group before nesting sees the shortened one.
    inner = [layer, next = std::move(inner)](const Request& r) { return layer(r, next); };
  };
  for (auto& route : impl_->routes) {
    for (auto& e : route->endpoints) wrap(e.service);
    wrap(route->not_allowed);
  }
  for (auto& m : impl_->mounts) wrap(m.service);
  wrap(impl_->fallback);
  return *this;
}

Response Router::handle(Request request) const {
  try {
    Impl::Match match;
    if (!impl_->find(request.path, match)) return impl_->fallback(request);
    if (match.mount) return match.mount->service(request);

    const Route& route = *match.route;
    // Parameters are filled in before the service runs, so layers can read them too. The k-th
    // value belongs to the k-th segment that is not a literal, and decoding after the match means
    // a decoded slash cannot split a segment.
    request.path_params.clear();
    std::size_t k = 0;
    for (const auto& s : route.pattern) {
      if (s.kind != SegmentKind::Literal) {
        request.path_params.emplace_back(s.text, percent_decode(match.values[k++]));
      }
    }
    const Endpoint* chosen = nullptr;
    for (const auto& e : route.endpoints) {
      if (e.any || e.method == request.method) {
        chosen = &e;
        break;
      }
    }
    // HEAD falls back to the GET endpoint when the route has none of its own; the server then
    // sends the head without the body.
    if (!chosen && request.method == Method::Head) {
      for (const auto& e : route.endpoints) {
        if (e.method == Method::Get) chosen = &e;
      }
    }
    return chosen ? chosen->service(request) : route.not_allowed(request);
  } catch (const std::exception& e) {
    log_error(kLogTarget, std::string("[Server] Request failed: ") + e.what());
    return app_error_response(AppError::internal(std::string("Task join error: ") + e.what()));
  }
}

Dispatch Router::dispatch(Method method, std::string_view path) const {
  Impl::Match match;
  if (!impl_->find(path, match)) return {};
  // A mount answers whatever the method, so its limit applies without looking at the method.
  if (match.mount) return {match.mount->body_limit, match.mount->run == MountRun::Inline};
  for (const auto& e : match.route->endpoints) {
    // The limit function is called here, once for each dispatch, so it can return a different
    // value from one request to the next. Other routes get the defaults.
    if (e.method == method && e.streamed_limit) return {e.streamed_limit(), false, true};
  }
  return {};
}

}  // namespace varnica::http
