// The size of a file named by its path, answered only inside a watched directory the caller
// may see, through the real server.
#include "routes/app_router.hpp"
#include "routes/images/library_routes_fixture.hpp"
#include "services/access/claims.hpp"
#include "services/listing/list_item.hpp"
#include "support/image_fixture.hpp"

namespace varnica::routes::images {
namespace {
using services::listing::percent_encode_component;

using namespace services::listing;

namespace fs = std::filesystem;

class FileInfo : public test::LibraryRoutesTest {
 protected:
  void SetUp() override {
    fs::create_directories(media_ / "w" / "sub");
    main_sql("INSERT INTO watch_directories (id, path) VALUES (1, '" + (media_ / "w").string() +
             "'), (2, '" + (media_ / "gone").string() + "')");
    test::write_file(media_ / "w" / "sub" / "a.png", "12345");
    test::write_file(media_ / "w" / "empty.png", "");
    test::write_file(media_ / "outside.png", "x");
    fs::create_symlink(media_ / "outside.png", media_ / "w" / "link.png");
  }
  test::HttpResponse info(const fs::path& p) {
    return server_.client().get("/api/images/media/file-info?path=" +
                                percent_encode_component(p.string()));
  }
  test::TempDir media_;
};

TEST_F(FileInfo, AnswersCanonicalPathAndSizeInsideWatchedDirectoriesOnly) {
  const auto a = info(media_ / "w" / "sub" / ".." / "sub" / "a.png").json();
  EXPECT_EQ(a["path"], fs::canonical(media_ / "w" / "sub" / "a.png").string());
  EXPECT_EQ(a["size"], 5);
  EXPECT_EQ(info(media_ / "w" / "empty.png").json()["size"], 0);
  struct Case {
    fs::path path;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {media_ / "w" / "nope.png", 400, "Invalid file path"},
      {media_ / "w" / "sub", 400, "Path is not a file"},
      {media_ / "outside.png", 403, "Path is not within a watched directory"},
      {media_ / "w" / "link.png", 403, "Path is not within a watched directory"},
  };
  for (const auto& c : cases) {
    auto r = info(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(detail(r), c.detail) << c.path;
  }
  EXPECT_EQ(server_.client().get("/api/images/media/file-info").status, 400);

  main_sql("UPDATE watch_directories SET family_safe = 0 WHERE id = 1");
  server_.state().family_mode_locked = true;
  EXPECT_EQ(info(media_ / "w" / "empty.png").status, 403);
}

// Off the host (a paired LAN device with a write token), a path that does not exist and an
// existing one outside the watched folders get the same 403, so no client probes the host's
// disks; a file inside is answered as on the host until the family lock hides its folder.
TEST_F(FileInfo, OffTheHostMissingAndOutsidePathsAreRefusedAlike) {
  main_sql(
      "INSERT INTO users (id, username, password_hash, access_level, can_write, is_active) "
      "VALUES (5, 'ann', 'x', 'local_network', 1, 1)");
  const services::access::Claims claims{5, "ann", "local_network", true, {}, {}, {}};
  const std::string token = services::access::sign_jwt(claims, server_.state().signing_secret);
  auto router = build_app_router(server_.shared_state(), std::nullopt);
  auto ask = [&](const fs::path& p) {
    http::Request req;
    req.set_target("/api/images/media/file-info?path=" + percent_encode_component(p.string()));
    req.peer_ip = "192.168.1.20";
    req.headers.set("authorization", "Bearer " + token);
    return router.handle(req);
  };
  const auto inside = ask(media_ / "w" / "sub" / "a.png");
  EXPECT_EQ(inside.status, 200) << inside.body;
  const fs::path refused[] = {media_ / "w" / "nope.png", media_ / "nowhere" / "x.png",
                              media_ / "outside.png", media_ / "w" / "link.png",
                              media_ / "gone" / "x.png"};
  for (const auto& p : refused) {
    const auto r = ask(p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_EQ(r.body, R"({"detail":"Path is not within a watched directory"})") << p;
  }
  main_sql("UPDATE watch_directories SET family_safe = 0 WHERE id = 1");
  server_.state().family_mode_locked = true;
  EXPECT_EQ(ask(media_ / "w" / "sub" / "a.png").status, 403);
  EXPECT_EQ(ask(media_ / "w" / "nope.png").status, 403);
}

}  // namespace
}  // namespace varnica::routes::images
