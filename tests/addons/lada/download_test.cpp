// The trusted manifest and the package copies of a LADA installation, against a release the
// test builds, served over HTTPS on a loopback port or lying in a local bundle folder.
#include "addons/lada_install/download.hpp"

#include "support/fake_upstream.hpp"
#include "support/lada_release.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = test::ServedFile::Mode;

// A release built in a temporary folder, the HTTPS server that offers it and a client for it.
// Members are set up in the order they are declared, and that order matters: the server and the
// release need `dir`, and the release and the client need the server. GoogleTest makes a new
// fixture for each test, so a file that one test replaces on the server is back in the next.
struct LadaDownload : ::testing::Test {
  test::TempDir dir;
  test::LadaReleaseServer server{dir / "tls"};
  test::LadaTestRelease release{dir / "built", server.origin() + "/lada/0.1.0"};
  // The client is given the test server's own CA file, without which its certificate would not be
  // accepted. The lambda is called at once to fill in the options.
  services::HttpClient client{[&] {
    services::HttpClient::Options o;
    o.ca_file = server.ca_file();
    return o;
  }()};
  // Atomic because the cancellation test sets it while the download reads it on another thread.
  std::atomic<bool> cancel{false};
  LadaManifestOrigin pinned = PinnedOrigin{};
  std::vector<InstallationProgress> reports;
  fs::path archive = dir / "downloads" / "linux_x86_64_common.tar.zst";

  void SetUp() override {
    fs::create_directories(archive.parent_path());
    release.serve_on(server);
  }

  // Runs one download into `archive`, as if 100 bytes of an installation of 1000000 were already
  // done. The request holds plain pointers, so origin and artifact must outlive the call. Reports
  // of an earlier call are dropped first.
  Result<std::uint64_t, std::string> fetch(const LadaArtifact& artifact,
                                           const LadaManifestOrigin& origin,
                                           const std::string& key = "linux_x86_64_common") {
    reports.clear();
    return fetch_lada_package({&origin, &artifact, key, archive, &client, 100, 1000000}, cancel,
                              [&](const InstallationProgress& p) { reports.push_back(p); });
  }
  const LadaArtifact& common() const {
    return release.manifest.packages.at(std::string(kCommonPackage));
  }
  std::string common_path() const { return release.package_path(std::string(kCommonPackage)); }
};

TEST_F(LadaDownload, CopiesAndVerifiesThePinnedPackage) {
  // A copy, because the digest is changed further down and the release itself must stay as it is.
  auto artifact = common();
  const auto done = fetch(artifact, pinned);
  ASSERT_TRUE(done) << done.error();
  // The result counts on from the 100 bytes done before, so it is the installation's running total
  // and not this package's size.
  EXPECT_EQ(*done, 100 + artifact.size);
  EXPECT_EQ(dir.read("downloads/linux_x86_64_common.tar.zst"),
            release.package_bytes.at("linux_x86_64_common"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().completed_bytes, 100 + artifact.size);
  EXPECT_EQ(reports.back().package, "linux_x86_64_common");
  EXPECT_EQ(reports.back().stage, "downloading");
  EXPECT_EQ(reports.back().total_bytes, 1000000u);

  // A digest in upper case is the same digest.
  for (auto& c : artifact.sha256) c = static_cast<char>(std::toupper(c));
  // The archive of the first download is still there, so this also shows that an existing file is
  // no obstacle.
  EXPECT_TRUE(fetch(artifact, pinned));
}

TEST_F(LadaDownload, RefusesWhatIsNotTheDeclaredFile) {
  const std::string bytes = release.package_bytes.at("linux_x86_64_common");
  std::string flipped = bytes;
  // One changed bit keeps the size right, so only the digest can reveal it.
  flipped[flipped.size() / 2] ^= 1;
  const std::string key = "linux_x86_64_common";
  struct Case {
    const char* name;
    test::ServedFile served;
    std::string error;  // a prefix
    // False where the answer's status or declared length already rules the file out, before
    // anything is written. Without a declared length the fault shows only during or after the
    // copy, so an archive is left behind.
    bool archive_created;
  } cases[] = {
      {"flipped byte", {flipped}, key + " failed size or SHA-256 verification", true},
      {"404", {"", Mode::NotFound}, "Failed to download " + key + ": HTTP status 404", false},
      {"wrong length",
       {bytes, Mode::Normal, 0, static_cast<std::int64_t>(bytes.size() - 1)},
       key + " download size did not match its manifest",
       false},
      {"one byte more", {bytes + "x", Mode::NoLength}, key + " exceeded its declared size", true},
      {"one byte less",
       {bytes.substr(1), Mode::NoLength},
       key + " failed size or SHA-256 verification",
       true},
  };
  for (const auto& c : cases) {
    // Removed each time so that the check on the archive speaks of this case alone.
    fs::remove(archive);
    server.serve(common_path(), c.served);
    const auto r = fetch(common(), pinned);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(fs::exists(archive), c.archive_created) << c.name;
  }

  // https that sends the client to plain http.
  test::FakeUpstream plain(
      [&](const test::RecordedRequest&) { return test::FakeUpstream::response(200, bytes); });
  // The plain server would answer 200 with the right bytes, so the change of scheme is the only
  // ground for refusal.
  server.serve(common_path(), {"", Mode::RedirectTo, 0, -1, plain.base_url() + "/pkg"});
  EXPECT_EQ(fetch(common(), pinned).error(), key + " download redirected away from HTTPS");
}

TEST_F(LadaDownload, CancellationEndsAStalledTransfer) {
  const std::string bytes = release.package_bytes.at("linux_x86_64_common");
  for (const auto& served :
       {test::ServedFile{bytes, Mode::Stall, 10}, test::ServedFile{bytes, Mode::StallHead}}) {
    // The previous round left the flag set, which would cancel this download before it starts.
    cancel = false;
    server.serve(common_path(), served);
    // A real thread is needed: a deferred call would not begin until get(), and no request would
    // ever reach the server.
    auto running = std::async(std::launch::async, [&] { return fetch(common(), pinned); });
    // Once the request has reached the server, the user cancels.
    const auto asked = server.requested().size();
    while (server.requested().size() == asked) std::this_thread::sleep_for(5ms);
    cancel = true;
    EXPECT_EQ(running.get().error(), "LADA installation was cancelled");
  }
  // Lets go of the answers the server still holds back before the fixture is torn down.
  server.release_stalls();
}

TEST_F(LadaDownload, LocalBundleCopiesOnlyFromItsFolder) {
  const fs::path manifest = release.write_bundle(dir / "bundle");
  const LadaManifestOrigin local = LocalOrigin{manifest};
  auto artifact = common();
  // For a local bundle only the file name in the URL's path counts; the query and the fragment are
  // ignored.
  artifact.url += "?query=1#fragment";
  const auto copied = fetch(artifact, local);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(dir.read("downloads/linux_x86_64_common.tar.zst"),
            release.package_bytes.at("linux_x86_64_common"));

  // The target exists and the link lies in the bundle, so the package is refused for where it
  // leads and not for being absent.
  const fs::path outside = dir.write("outside.tar.zst", "x");
  fs::create_symlink(outside, dir / "bundle" / "linked.tar.zst");
  struct Case {
    std::string url;
    std::string error;  // a prefix
  } cases[] = {
      {"https://127.0.0.1/lada/", "LADA artifact URL has no filename"},
      {"https://127.0.0.1/lada/..", "LADA artifact URL has an unsafe filename"},
      {"https://127.0.0.1/lada/linked.tar.zst", "Local LADA package escaped its bundle directory"},
      {"https://127.0.0.1/lada/missing.tar.zst", "Local LADA package is unavailable: "},
      {"not a url", "Invalid LADA artifact URL: "},
  };
  for (const auto& c : cases) {
    // Size and digest remain those of the real package; these errors come from the URL or the
    // path, before any bytes are compared.
    artifact.url = c.url;
    const auto r = fetch(artifact, local);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.url << ": " << r.error();
  }
}

TEST_F(LadaDownload, TrustedManifestFromThePinnedAddressOrALocalFile) {
  // Without a path of its own the manifest comes from the pinned address and is checked against
  // the release's trust data.
  const auto loaded = load_trusted_lada_manifest(client, release.trust, std::nullopt, cancel);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(std::holds_alternative<PinnedOrigin>(loaded->origin));
  EXPECT_EQ(loaded->manifest.packages.size(), 4u);

  // Another package digest than the pinned one.
  auto changed = release.manifest;
  // 64 hex digits keep the manifest well formed, so only the comparison with the pinned digest can
  // refuse it.
  changed.packages.at("model_bundle").sha256 = std::string(64, 'e');
  const std::string manifest_path = "/lada/0.1.0/release-manifest.json";
  server.serve(manifest_path, {*serialize_lada_release_manifest(changed)});
  EXPECT_EQ(load_trusted_lada_manifest(client, release.trust, std::nullopt, cancel).error(),
            "model_bundle does not match the trusted LADA release");

  // The body is empty and only the declared length is one byte over the limit, so the refusal
  // rests on the header.
  server.serve(manifest_path,
               {"", Mode::Normal, 0, static_cast<std::int64_t>(LADA_MANIFEST_MAX_BYTES + 1)});
  EXPECT_EQ(load_trusted_lada_manifest(client, release.trust, std::nullopt, cancel).error(),
            "LADA release manifest exceeded its maximum size");
  server.serve(manifest_path, {"", Mode::NotFound});
  EXPECT_EQ(load_trusted_lada_manifest(client, release.trust, std::nullopt, cancel)
                .error()
                .rfind("Failed to download LADA release manifest: HTTP status 404", 0),
            0u);

  const fs::path bundle = release.write_bundle(dir / "bundle");
  // The server still answers 404 for the manifest, so this success shows that the local file was
  // read instead.
  const auto local = load_trusted_lada_manifest(client, release.trust, bundle.string(), cancel);
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(std::holds_alternative<LocalOrigin>(local->origin));
  // A relative path is refused with the name of the environment variable it is set by, so the user
  // knows what to correct.
  EXPECT_EQ(
      load_trusted_lada_manifest(client, release.trust, std::string("rel/m.json"), cancel).error(),
      "VARNICA_LADA_RELEASE_MANIFEST must be an absolute path");
}

}  // namespace
}  // namespace varnica::addons::lada
