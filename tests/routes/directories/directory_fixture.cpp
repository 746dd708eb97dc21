#include "routes/directories/directory_fixture.hpp"

#include "app/state.hpp"
#include "db/library.hpp"
#include "routes/directories/routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace varnica::routes::directories {

DirectoryFixture::DirectoryFixture() {
  // The lambdas hold their own shared pointer to the recorder, so they do not depend on the
  // fixture's address.
  auto rec = recorder;
  services->enqueue_task = [rec](std::string_view type, const nlohmann::json& payload,
                                 std::int32_t priority)
      -> AppResult<std::optional<std::int64_t>> {
    // A second task of the same type for the same directory succeeds with an empty id and is not
    // recorded. Payloads must contain directory_id, because the lookup on a const json object
    // requires the key to exist.
    for (const auto& t : rec->tasks) {
      if (t.type == type && t.payload["directory_id"] == payload["directory_id"]) {
        return std::optional<std::int64_t>();
      }
    }
    rec->tasks.push_back({std::string(type), payload, priority});
    // Ids count up from 1, following the number of recorded tasks.
    return std::optional<std::int64_t>(static_cast<std::int64_t>(rec->tasks.size()));
  };
  auto hooks = std::make_shared<WatcherHooks>();
  hooks->watch = [rec](std::int64_t id, const std::string& path, bool recursive,
                       const LibraryPtr&) {
    rec->watcher_calls.push_back(fmt::format("watch {} {} {}", id, path, recursive));
  };
  hooks->unwatch = [rec](const db::Library&, std::int64_t id) {
    rec->watcher_calls.push_back(fmt::format("unwatch {}", id));
  };
  hooks->refresh = [rec] { rec->watcher_calls.push_back("refresh"); };
  hooks->register_parent = [rec](const std::string& path, const ParentRegistration& r) {
    rec->parents[path] = r;
  };
  hooks->take_parent = [rec](const std::string& path) -> std::optional<ParentRegistration> {
    auto it = rec->parents.find(path);
    if (it == rec->parents.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    auto r = it->second;
    rec->parents.erase(it);
    return r;
  };
  std::shared_ptr<const WatcherHooks> shared_hooks = hooks;
  // The flag is read at each call, so a test can stop the watcher after construction; the routes
  // then get a null pointer.
  services->watcher = [rec, shared_hooks]() -> std::shared_ptr<const WatcherHooks> {
    return rec->watcher_running ? shared_hooks : nullptr;
  };
  // The routes share the services object, which lets a test clear enqueue_task later and see the
  // effect.
  register_directory_routes(router_, server.shared_state(),
                            std::shared_ptr<const DirectoryServices>(services));
}

// Answers as if the request came from peer_ip, which is how tests pose as a client on the local
// network. An empty content_type leaves the header out, and a target that does not parse fails the
// test through the EXPECT.
DirectoryFixture::Answer DirectoryFixture::call(http::Method method, const std::string& target,
                                                const std::string& body,
                                                const std::string& peer_ip,
                                                const std::string& content_type) {
  http::Request request;
  request.method = method;
  request.method_text = std::string(http::method_name(method));
  EXPECT_EQ(request.set_target(target), "");
  if (!content_type.empty()) request.headers.set("content-type", content_type);
  request.body = body;
  request.peer_ip = peer_ip;
  auto response = router_.handle(std::move(request));
  return {response.status, response.body};
}

void DirectoryFixture::exec(const std::string& sql) {
  auto conn = server.state().libraries.primary()->pool->get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->get().exec(sql)) << sql;
}

std::int64_t DirectoryFixture::query(const std::string& sql) {
  auto conn = server.state().libraries.primary()->pool->get();
  auto value = conn->get().query_value<std::int64_t>(sql);
  // A failed query, a missing row and a NULL all give -1, so an expected count fails plainly and
  // does not crash the test.
  return value && *value ? **value : -1;
}

std::int64_t DirectoryFixture::insert_row(const std::string& columns, const std::string& values) {
  // Both arguments are pasted into the SQL, so text values need their own quotes. The MAX(id)
  // below finds the new row as long as no smaller id is given explicitly.
  exec("INSERT INTO watch_directories (" + columns + ") VALUES (" + values + ")");
  return query("SELECT MAX(id) FROM watch_directories");
}

}  // namespace varnica::routes::directories
