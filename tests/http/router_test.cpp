/*
 * Drives routers directly, with no socket: a request is built in memory, handed to the router, and
 * the response is compared with what the route table should give. Handlers made by one helper echo
 * their name, path and parameters, so a body shows which route was chosen and what it was given. A
 * table of nested groups serves the matching tests; the others build small routers to check
 * layers, mounts, dispatch data, refused patterns and oversized bodies. Registration order matters
 * to layers, which wrap what was registered before them.
 */
#include "http/router.hpp"

#include "http/layers.hpp"

#include <gtest/gtest.h>

namespace varnica::http {
namespace {

// A handler that answers with its name, the path it saw and its parameters.
Handler named(std::string name) {
  // The name is captured by copy because the handler outlives this call. Parameters are appended
  // in the order the request holds them, which the expected texts rely on: "image_id=7
  // frame_index=3".
  return [name](const Request& r) -> AppResult<Response> {
    std::string text = name + " " + r.path;
    for (const auto& [k, v] : r.path_params) text += " " + k + "=" + v;
    return text_response(200, text);
  };
}

// method_text is filled along with method because the mounted service in a later test echoes it. A
// refused target yields a non-empty text and so fails here, not later as a puzzling status.
Response call(const Router& router, Method method, std::string_view target) {
  Request r;
  r.method = method;
  r.method_text = std::string(method_name(method));
  EXPECT_EQ(r.set_target(target), "");
  return router.handle(std::move(r));
}

// Each group is filled first and then moved into the outer router, so its patterns are written
// without the prefix and its handlers see the shortened path: "/api/images/42" arrives as "/42",
// and "/api/images" itself as "/".
Router images_like_table() {
  Router images;
  images.get("/", named("list"))
      .get("/folders", named("folders"))
      .post("/upload", named("upload"))
      .get("/{image_id}", named("get"))
      .del("/{image_id}", named("delete"))
      .get("/{image_id}/file", named("file"))
      .get("/{image_id}/preview-frame/{frame_index}", named("frame"));
  Router addons;
  addons.any("/{addon_id}/api/{*rest}", named("proxy"));
  Router router;
  router.get("/health", named("health"));
  router.nest("/api/images", std::move(images));
  router.nest("/api/addons", std::move(addons));
  return router;
}

TEST(RouterTest, MatchesLiteralsParametersAndCatchAll) {
  const Router router = images_like_table();
  struct Case {
    Method method;
    const char* target;
    int status;
    const char* body;  // "" for any
  };
  // In the "a%20b" row the path keeps its escape while the parameter is decoded to "a b". The
  // catch-all takes the rest of the path with its slashes, so "a/b/" arrives whole.
  const Case cases[] = {
      {Method::Get, "/health", 200, "health /health"},
      {Method::Get, "/api/images", 200, "list /"},
      {Method::Get, "/api/images/folders", 200, "folders /folders"},
      {Method::Get, "/api/images/42", 200, "get /42 image_id=42"},
      {Method::Get, "/api/images/a%20b", 200, "get /a%20b image_id=a b"},
      {Method::Get, "/api/images/7/file", 200, "file /7/file image_id=7"},
      {Method::Get, "/api/images/7/preview-frame/3", 200,
       "frame /7/preview-frame/3 image_id=7 frame_index=3"},
      // A literal that fails deeper falls back to the parameter route.
      {Method::Get, "/api/images/folders/file", 200, "file /folders/file image_id=folders"},
      {Method::Put, "/api/addons/cast/api/status", 200,
       "proxy /cast/api/status addon_id=cast rest=status"},
      {Method::Get, "/api/addons/cast/api/a/b/", 200,
       "proxy /cast/api/a/b/ addon_id=cast rest=a/b/"},
      // No trailing-slash tolerance, no empty parameter, no empty catch-all.
      {Method::Get, "/api/images/", 404, ""},
      {Method::Get, "/health/", 404, ""},
      {Method::Get, "/api/images//file", 404, ""},
      {Method::Get, "/api/addons/cast/api/", 404, ""},
      {Method::Get, "/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = call(router, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // Bodies are compared exactly, so the 404 rows also require an empty body.
    EXPECT_EQ(r.body, c.body);
  }
}

// A literal that matches the whole path wins over a parameter even when it lacks the method.
// DELETE on "/upload" would fit "/{image_id}", but the literal has just POST, so the answer is 405
// and no image with the id "upload" is deleted.
TEST(RouterTest, LiteralPathWithoutTheMethodAnswers405AndDoesNotFallBackToParameter) {
  const Router router = images_like_table();
  const Response upload = call(router, Method::Delete, "/api/images/upload");
  EXPECT_EQ(upload.status, 405);
  EXPECT_EQ(upload.headers.get("allow"), "POST");

  const Response health = call(router, Method::Post, "/health");
  EXPECT_EQ(health.status, 405);
  EXPECT_EQ(health.headers.get("allow"), "GET,HEAD");

  const Response image = call(router, Method::Patch, "/api/images/5");
  EXPECT_EQ(image.status, 405);
  EXPECT_EQ(image.headers.get("allow"), "GET,HEAD,DELETE");
}

TEST(RouterTest, HeadIsAnsweredByGet) {
  const Router router = images_like_table();
  const Response r = call(router, Method::Head, "/api/images/9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "get /9 image_id=9");  // the server drops the body of a HEAD answer
}

TEST(RouterTest, ErrorsAndExceptionsOfHandlersBecomeResponses) {
  Router router;
  router.get("/missing", [](const Request&) -> AppResult<Response> {
    return AppError::not_found("Directory \"x\" not found");
  });
  router.get("/throws",
             [](const Request&) -> AppResult<Response> { throw std::runtime_error("boom"); });
  // A returned error keeps its status and becomes a JSON detail with the quotes escaped. The
  // exception below does not leave handle either: it becomes a 500 with a fixed prefix before its
  // own text.
  const Response missing = call(router, Method::Get, "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Directory \"x\" not found"})");
  EXPECT_EQ(missing.headers.get("content-type"), "application/json");

  const Response thrown = call(router, Method::Get, "/throws");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, R"({"detail":"Task join error: boom"})");
}

TEST(RouterTest, LayersWrapWhatWasRegisteredBeforeThemOutermostLast) {
  // The tag is added after next returns, so the innermost layer writes first and the names read
  // from inside to outside. add keeps earlier values, which lets both tags stand in one response.
  const auto tag = [](std::string name) -> Layer {
    return [name](const Request& r, const Service& next) {
      Response res = next(r);
      res.headers.add("x-layers", name);
      return res;
    };
  };
  Router router;
  router.get("/inner", named("inner"));
  router.layer(tag("a"));
  // Mounted between the two layers, so the first does not wrap it and the second does: its answer
  // carries "b" alone.
  router.mount("/files", [](const Request& r) { return text_response(200, "files " + r.path); });
  router.layer(tag("b"));
  router.get("/outer", named("outer"));

  const auto layers = [](const Response& r) {
    std::string names;
    for (const auto& [k, v] : r.headers) {
      if (k == "x-layers") names += v;
    }
    return names;
  };
  EXPECT_EQ(layers(call(router, Method::Get, "/inner")), "ab");
  EXPECT_EQ(layers(call(router, Method::Post, "/inner")), "ab");   // the 405 answer too
  EXPECT_EQ(layers(call(router, Method::Get, "/nothing")), "ab");  // the fallback too
  EXPECT_EQ(layers(call(router, Method::Get, "/files/x")), "b");
  EXPECT_EQ(layers(call(router, Method::Get, "/outer")), "");
}

TEST(RouterTest, MountSeesThePathBelowItsPrefixAndLayersSeeTheFullPath) {
  std::string seen_by_layer;
  Router router;
  router.mount("/remote", [](const Request& r) {
    return text_response(200, r.method_text + " " + r.path + "?" + r.raw_query);
  });
  router.layer([&seen_by_layer](const Request& r, const Service& next) {
    seen_by_layer = r.path;
    return next(r);
  });
  EXPECT_EQ(call(router, Method::Get, "/remote/api/images?page=2").body, "GET /api/images?page=2");
  EXPECT_EQ(seen_by_layer, "/remote/api/images");
  // The bare prefix reaches the service as "/"; the "?" is the service's own text, as the query is
  // empty. "/remotex" is no match, because the prefix has to end at a segment boundary.
  EXPECT_EQ(call(router, Method::Delete, "/remote").body, "DELETE /?");
  EXPECT_EQ(call(router, Method::Get, "/remote/").body, "GET /?");
  EXPECT_EQ(call(router, Method::Get, "/remotex").status, 404);
}

TEST(RouterTest, DispatchTellsInlineMountsStreamedRoutesAndBodyLimits) {
  Router router;
  router.get("/thumbnails/special", named("route"));
  router.mount(
      "/thumbnails", [](const Request&) { return empty_response(200); }, 10, MountRun::Inline);
  router.mount(
      "/upload", [](const Request&) { return empty_response(200); }, 99);
  // A streamed route keeps its limit through a group, for its own method only.
  Router group;
  group.streamed(Method::Post, "/put/{name}", named("streamed"), [] { return 5000; });
  group.get("/put/{name}", named("plain"));
  router.nest("/files", std::move(group));
  struct Case {
    Method method;
    std::string_view path;
    bool runs_inline;
    std::uint64_t limit;
    bool streams;
  };
  // An exact route beats the mount around it: "/thumbnails/special" gets the default limit and is
  // not inline, though the mount would give 10 and inline. On "/files/put/a" the method alone
  // decides between 5000 with streaming and the default.
  for (const Case& c : {Case{Method::Get, "/thumbnails/a.webp", true, 10, false},
                        Case{Method::Get, "/thumbnails", true, 10, false},
                        Case{Method::Get, "/thumbnails/special", false, kDefaultBodyLimit, false},
                        Case{Method::Post, "/upload/x", false, 99, false},
                        Case{Method::Get, "/other", false, kDefaultBodyLimit, false},
                        Case{Method::Post, "/files/put/a", false, 5000, true},
                        Case{Method::Get, "/files/put/a", false, kDefaultBodyLimit, false}}) {
    const Dispatch d = router.dispatch(c.method, c.path);
    EXPECT_EQ(d.runs_inline, c.runs_inline) << c.path;
    EXPECT_EQ(d.body_limit, c.limit) << c.path;
    EXPECT_EQ(d.streams_body, c.streams) << c.path;
  }
  EXPECT_EQ(call(router, Method::Post, "/files/put/a").body, "streamed /put/a name=a");
}

TEST(RouterTest, ResponseHeadersLayerAddsOnlyMissingHeaders) {
  Router router;
  router.get("/plain", named("plain"));
  router.get("/own", [](const Request&) -> AppResult<Response> {
    Response r = text_response(200, "x");
    r.headers.set("Cache-Control", "no-cache");
    return r;
  });
  // Added last so that it covers both routes and the fallback, which "/nothing" checks.
  router.layer(response_headers_layer());
  for (const char* target : {"/plain", "/nothing"}) {
    const Response r = call(router, Method::Get, target);
    EXPECT_EQ(r.headers.get("cache-control"), "no-store") << target;
    EXPECT_EQ(r.headers.get("referrer-policy"), "no-referrer") << target;
  }
  const Response own = call(router, Method::Get, "/own");
  EXPECT_EQ(own.headers.get("cache-control"), "no-cache");
  EXPECT_EQ(own.headers.get("referrer-policy"), "no-referrer");
}

TEST(RouterTest, BuildErrorsAreRefused) {
  Router router;
  router.get("/a/{id}", named("a"));
  EXPECT_THROW(router.get("/a/{id}", named("again")), std::logic_error);
  // One position may not carry two parameter names, even for another method; with the same name,
  // the POST at the end is accepted.
  EXPECT_THROW(router.post("/a/{other}", named("renamed")), std::logic_error);
  EXPECT_THROW(router.get("/b/{*rest}/c", named("bad")), std::logic_error);
  EXPECT_THROW(router.get("/c/", named("slash")), std::logic_error);
  EXPECT_NO_THROW(router.post("/a/{id}", named("post")));
}

TEST(RouterTest, OversizedBodyIsRefusedBeforeTheHandler) {
  bool ran = false;
  Router router;
  router.post("/x", [&ran](const Request&) -> AppResult<Response> {
    ran = true;
    return empty_response(200);
  });
  Request r;
  r.method = Method::Post;
  r.set_target("/x");
  // The flag is set by hand, standing in for a body found to be over the limit. The router has to
  // answer before the handler runs, which ran records.
  r.body_too_large = true;
  const Response res = router.handle(std::move(r));
  EXPECT_EQ(res.status, 413);
  EXPECT_TRUE(res.body.starts_with("Failed to buffer the request body"));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace varnica::http
