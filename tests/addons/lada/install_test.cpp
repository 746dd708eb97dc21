// The LADA installation: the model check and deployment files, the activation swap, and the
// whole pipeline through the add-on manager against a release served over loopback HTTPS.
#include "addons/info.hpp"
#include "addons/lada_install/activation.hpp"
#include "addons/lada_install/deployment_files.hpp"
#include "addons/manager.hpp"

#include "support/lada_fixture.hpp"
#include "support/lada_release.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = test::ServedFile::Mode;

// Sorting is needed because directory_iterator promises no order while the callers compare whole
// lists. Direct children are listed, hidden ones included, so a leftover .lada-staging-* or
// .lada-backup-* folder makes a comparison fail. A folder that does not exist throws, so an empty
// result means that it exists and holds nothing.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the model check through passing and failing files, then writes the deployment files twice
// into one staging folder, with the paths inside them first under staging and then under the final
// folder.
TEST(LadaDeploymentFiles, ModelCheckAndBothPasses) {
  test::TempDir dir;
  const fs::path staging = dir / "addons/.lada-staging-x";
  const fs::path active = dir / "addons/lada";
  test::LadaTestRelease release(dir / "built", "https://127.0.0.1:9/lada/0.1.0");
  const auto& models = release.manifest.models;
  for (const auto& m : models)
    dir.write("addons/.lada-staging-x/models/" + m.name, "weights of " + m.name);
  // A file that the manifest does not name is no failure, and an empty model list passes as well:
  // the check goes from the manifest to the disk, not the other way round.
  dir.write("addons/.lada-staging-x/models/unnamed.bin", "ignored");
  ASSERT_TRUE(verify_lada_models(staging, models));
  EXPECT_TRUE(verify_lada_models(staging, {}));

  const std::string first = models.front().name;
  auto upper = models;
  // The file is still right and only the letter case of the expected digest changes, so this check
  // compares digests case-sensitively. A caller must hand it the lower-case form.
  for (auto& c : upper.front().sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(verify_lada_models(staging, upper).error(),
            "Installed LADA model failed verification: " + first);
  dir.write("addons/.lada-staging-x/models/" + first, "weights of " + first + "!");
  EXPECT_EQ(verify_lada_models(staging, models).error(),
            "Installed LADA model failed verification: " + first);
  // A model that is absent gets an open error with its full path instead of the verification text.
  // What follows the last colon is the system's own wording, so only the part before it is
  // compared.
  fs::remove(staging / "models" / first);
  EXPECT_EQ(verify_lada_models(staging, models)
                .error()
                .rfind("Failed to open " + (staging / "models" / first).string() + ": ", 0),
            0u);

  // First pass names the staging folder; the second the final one, written in staging.
  for (const auto& home : {staging, active}) {
    // home only decides the paths recorded in the files; both passes write to staging. The final
    // paths can therefore be in place before activation, whose renames do not touch file contents.
    const auto d =
        build_lada_deployment(home, release.manifest, LadaBackend::Xpu, "linux_x86_64_xpu");
    EXPECT_EQ(d.artifact_sha256.size(), 3u);
    ASSERT_TRUE(
        write_lada_deployment_files(staging, release.manifest, d, LadaBackendPreference::Auto));
    const auto record = read_lada_deployment(staging);
    ASSERT_TRUE(record) << record.error();
    // The whole record is compared after a round trip through the disk, so a field lost or changed
    // by the writer or the reader shows up here.
    EXPECT_EQ(*record, d);
    EXPECT_EQ(record->executable, home / "runtime/bin/varnica-lada-sidecar");
    const auto probe = Json::parse(dir.read("addons/.lada-staging-x/probe.json"));
    // The probe request keeps the preference that was passed in, auto, although the selected
    // backend is XPU. The selection itself is read back from the deployment record at the end.
    EXPECT_EQ(probe["requested_backend"], "auto");
    EXPECT_EQ(probe["models"][0]["path"], (home / "models" / first).string());
    EXPECT_EQ(probe.begin().key(), "expected_upstream_revision");
    // The JSON parser yields a float only for text with a fraction or an exponent, so the limit
    // has to be written like 60.0 and not like 60.
    EXPECT_TRUE(probe["max_probe_seconds"].is_number_float());
    EXPECT_EQ(dir.read("addons/.lada-staging-x/release-manifest.json"), release.manifest_text());
  }
  EXPECT_EQ(read_lada_deployment(staging)->selected_backend, LadaBackend::Xpu);
}

// The three calls build on each other, so their order matters: the second needs the deployment
// activated by the first, and the third fails because the second has already renamed the staging
// folder away.
TEST(LadaActivation, SwapsByRenamesAndRestoresOnFailure) {
  test::TempDir dir;
  const fs::path active = dir / "addons/lada";
  const fs::path staging = dir / "addons/.lada-staging-1";
  const fs::path backup = dir / "addons/.lada-backup-1";
  // First installation: only the staging folder moves.
  dir.write("addons/.lada-staging-1/deployment.json", "one");
  ASSERT_TRUE(activate_lada_deployment(staging, active, backup));
  EXPECT_EQ(dir.read("addons/lada/deployment.json"), "one");
  EXPECT_EQ(folder_names(dir / "addons"), std::vector<std::string>{"lada"});

  // An update, with a leftover at the backup path cleared first.
  dir.write("addons/.lada-staging-1/deployment.json", "two");
  // A folder cannot be renamed onto one that is not empty, so this leftover has to go before the
  // active folder can be moved to the backup path.
  dir.write("addons/.lada-backup-1/leftover", "x");
  ASSERT_TRUE(activate_lada_deployment(staging, active, backup));
  EXPECT_EQ(dir.read("addons/lada/deployment.json"), "two");
  EXPECT_EQ(folder_names(dir / "addons"), std::vector<std::string>{"lada"});

  // The staging folder cannot move: the old deployment is back.
  const auto failed = activate_lada_deployment(staging, active, backup);
  // Reading "two" again and finding lada alone show that the active folder is in its place after
  // the failed rename and that no backup stays behind.
  EXPECT_EQ(failed.error().rfind("Failed to activate the verified LADA deployment: ", 0), 0u);
  EXPECT_EQ(dir.read("addons/lada/deployment.json"), "two");
  EXPECT_EQ(folder_names(dir / "addons"), std::vector<std::string>{"lada"});
}

// An NVIDIA host with device and driver both present. Major version 570 is enough for the
// fixture's release: the installs that use this host select CUDA.
AcceleratorObservation nvidia_570() {
  AcceleratorObservation o;
  o.nvidia_device_present = o.nvidia_driver_present = true;
  o.nvidia_driver_version = "570.86.10";
  return o;
}

// Member order matters. server needs a folder in dir, release needs the server's origin, and
// addons needs data. m is declared last and so destroyed first, while host, which its callback
// reads through this, still exists.
struct LadaInstall : ::testing::Test {
  test::TempDir dir;
  test::LadaReleaseServer server{dir / "tls"};
  test::LadaTestRelease release{dir / "built", server.origin() + "/lada/0.1.0"};
  test::TempDir data;
  fs::path addons = data / "addons";
  // The manager's callback calls this anew for each observation, so a test can replace the
  // hardware without making another manager.
  std::function<AcceleratorObservation()> host = nvidia_570;
  std::unique_ptr<AddonManager> m;

  void SetUp() override {
    release.serve_on(server);
    restart(release.trust);
  }
  // A manager (a program run) that trusts `trust` and the test server's certificate.
  void restart(const LadaTrust& trust) {
    AddonManagerOptions o;
    o.data_dir = data.path();
    o.lada_trust = trust;
    // Set after the copy, so that it replaces whatever the passed trust names. The releases that
    // tests build separately reach the same test server.
    o.lada_trust.ca_file = server.ca_file();
    o.observe_accelerators = [this] { return host(); };
    // The new manager is fully built before the assignment destroys the old one, so for a moment
    // both exist over the same data folder. No operation should be running on the old one at that
    // point.
    m = std::make_unique<AddonManager>(std::move(o));
  }
  // Waits until the installation reports progress on `package`.
  void await_progress_on(const std::string& package) {
    while (true) {
      const auto p = m->installation_progress_of(kLada);
      if (p && (*p)["package"] == package) return;
      std::this_thread::sleep_for(5ms);
    }
  }
  nlohmann::json record() { return addon_info(*m, *find_catalog_entry(kLada)); }
  std::string common_path() const { return release.package_path(std::string(kCommonPackage)); }
  // The active deployment a sound install of `release` leaves, with nothing beside it.
  void expect_installed(const LadaReadiness& verdict) {
    EXPECT_EQ(folder_names(addons), std::vector<std::string>{"lada"});
    const fs::path active = addons / "lada";
    EXPECT_EQ(folder_names(active),
              (std::vector<std::string>{"deployment.json", "models", "probe.json", "readiness.json",
                                        "release-manifest.json", "runtime"}));
    const auto deployment = read_lada_deployment(active);
    ASSERT_TRUE(deployment);
    // Compared as text with a record built for the active folder, so a path that still pointed
    // into staging would be noticed.
    EXPECT_EQ(data.read("addons/lada/deployment.json"),
              *serialize_lada_deployment(build_lada_deployment(
                  active, release.manifest, LadaBackend::Cuda, "linux_x86_64_cuda")));
    EXPECT_EQ(fs::status(active / kRuntimeExecutable).permissions() & fs::perms::all,
              fs::perms(0755));
    // Each accelerator runtime has its own marker file: the chosen one must be unpacked beside the
    // common runtime and the other one left out.
    EXPECT_TRUE(fs::exists(active / "runtime/lib/cuda.txt"));
    EXPECT_FALSE(fs::exists(active / "runtime/lib/xpu.txt"));
    EXPECT_EQ(record()["status"], "installed");
    EXPECT_EQ(record()["readiness"], serialize_lada_readiness(verdict));
    EXPECT_FALSE(record().contains("installation_progress"));
    EXPECT_EQ(m->probe_lada_addon(60s).status, LadaReadinessStatus::Ready);
  }
};

TEST_F(LadaInstall, InstallsAVerifiedProbedDeployment) {
  // Progress seen by a reader while the install runs: stages in order, bytes never falling.
  std::atomic<bool> done{false};
  // Only the reader touches this list until it is joined, and the test reads it afterwards, so it
  // needs no lock. Equal consecutive snapshots are dropped, which keeps one entry per observed
  // change.
  std::vector<nlohmann::json> seen;
  std::thread reader([&] {
    while (!done) {
      if (auto p = m->installation_progress_of(kLada)) {
        if (seen.empty() || seen.back() != *p) seen.push_back(*p);
      }
      std::this_thread::yield();
    }
  });
  const auto installed = m->install_lada_addon(true, 60s);
  done = true;
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable ends the program.
  reader.join();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->status, LadaReadinessStatus::Ready);
  EXPECT_EQ(installed->active_backend, LadaBackend::Cuda);

  const std::vector<std::string> order = {"resolving",  "downloading", "installing",
                                          "validating", "probing",     "activating"};
  std::size_t at = 0;
  std::uint64_t bytes = 0;
  // Polling can miss a short stage, so skipping forward is accepted: resolving (0) followed by
  // installing (2) passes, but going back to downloading (1) fails. The byte count is held to the
  // same rule across all stages, so it must not restart with a new package.
  for (const auto& p : seen) {
    const auto stage = std::find(order.begin(), order.end(), p["stage"].get<std::string>());
    ASSERT_NE(stage, order.end());
    EXPECT_GE(static_cast<std::size_t>(stage - order.begin()), at) << p.dump();
    at = static_cast<std::size_t>(stage - order.begin());
    EXPECT_GE(p["completed_bytes"].get<std::uint64_t>(), bytes) << p.dump();
    bytes = p["completed_bytes"].get<std::uint64_t>();
  }
  // The fetch order: manifest, common runtime, accelerator runtime, models.
  EXPECT_EQ(server.requested(),
            (std::vector<std::string>{"/lada/0.1.0/release-manifest.json", common_path(),
                                      release.package_path("linux_x86_64_cuda"),
                                      release.package_path("model_bundle")}));

  expect_installed(*installed);
}

TEST_F(LadaInstall, InstallsFromALocalBundleWithoutTheNetwork) {
  const fs::path manifest = release.write_bundle(dir / "bundle");
  test::ScopedEnv local("VARNICA_LADA_RELEASE_MANIFEST", manifest.string());
  const auto installed = m->install_lada_addon(true, 60s);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->status, LadaReadinessStatus::Ready);
  expect_installed(*installed);
  // The release was built with the server's URLs, so an empty request list shows that the packages
  // came from the bundle.
  EXPECT_TRUE(server.requested().empty());
  EXPECT_TRUE(fs::exists(manifest));  // the bundle is read, never moved
}

TEST_F(LadaInstall, RefusalsLeaveNothingHalfInstalled) {
  std::string flipped = release.package_bytes.at("linux_x86_64_common");
  // One flipped bit in the middle leaves the length as it was, so it is the digest that has to
  // catch the damage.
  flipped[flipped.size() / 2] ^= 1;
  server.serve(common_path(), {flipped});
  const auto failed = m->install_lada_addon(true, 60s);
  EXPECT_EQ(failed.error(), "linux_x86_64_common failed size or SHA-256 verification");
  EXPECT_EQ(folder_names(addons), std::vector<std::string>{});
  // After a failed first installation the status is an object with an error key, not a plain
  // string such as "installed". Readers of this record have to handle both forms.
  EXPECT_EQ(record()["status"],
            nlohmann::json({{"error", "linux_x86_64_common failed size or SHA-256 verification"}}));
  EXPECT_EQ(record()["readiness"]["status"], "runtime_failure");
  EXPECT_FALSE(record().contains("installation_progress"));

  EXPECT_EQ(m->install_lada_addon(false, 60s).error(),
            "You must accept AGPL-3.0-only before installing LADA");

  // No accelerator: refused before any package is fetched.
  host = [] { return AcceleratorObservation{}; };
  // Counted here so that the requests of the failed attempt above do not matter. The manifest is
  // still fetched, because it is read before the hardware is judged.
  const auto before = server.requested().size();
  EXPECT_EQ(m->install_lada_addon(true, 60s).error(),
            "No supported NVIDIA CUDA or Intel XPU accelerator was detected");
  EXPECT_EQ(server.requested().size(), before + 1);  // the manifest only
}

TEST_F(LadaInstall, FailedRepairKeepsTheActiveDeployment) {
  ASSERT_TRUE(m->install_lada_addon(true, 60s));
  const std::string deployment = data.read("addons/lada/deployment.json");
  // The next run trusts a release whose runtime refuses: its probe's reason ends the repair.
  test::LadaTestRelease broken(dir / "broken", server.origin() + "/lada/0.1.0",
                               "echo ' refused ' >&2; exit 3");
  // Both releases live under the same address, so this replaces what the server answers for the
  // first one. The manager must then be restarted with the trust that belongs to the new content.
  broken.serve_on(server);
  restart(broken.trust);
  // Taken after the restart, because a new manager works out its own first readiness and does not
  // carry over the verdict of the previous run. It is this state that the failed repair must leave
  // alone.
  const auto before = record();
  // The script prints " refused " with spaces around it on the error stream and exits with 3; the
  // message carries the code and the trimmed text.
  EXPECT_EQ(m->install_lada_addon(true, 60s).error(),
            "LADA runtime probe failed with exit code 3: refused");
  EXPECT_EQ(record()["status"], before["status"]);
  EXPECT_EQ(record()["readiness"], before["readiness"]);
  EXPECT_EQ(data.read("addons/lada/deployment.json"), deployment);
  EXPECT_EQ(folder_names(addons), std::vector<std::string>{"lada"});
}

TEST_F(LadaInstall, CancelAStalledUpdateAndShutdownMidInstall) {
  ASSERT_TRUE(m->install_lada_addon(true, 60s));
  EXPECT_FALSE(m->cancel_lada_install());  // nothing runs
  // The manifest and the common package come earlier and are served whole, so the update gets as
  // far as this package and then hangs. That gives the test a fixed point at which an operation is
  // known to be running.
  server.serve(release.package_path("linux_x86_64_cuda"),
               {release.package_bytes.at("linux_x86_64_cuda"), Mode::Stall, 5});
  auto update = std::async(std::launch::async, [&] { return m->install_lada_addon(true, 60s); });
  await_progress_on("linux_x86_64_cuda");
  // The stalled update holds the only permit, and a second call is refused and not queued behind
  // it.
  EXPECT_EQ(m->install_lada_addon(true, 60s).error(),
            "Another LADA operation is already in progress");
  EXPECT_TRUE(m->cancel_lada_install());
  EXPECT_EQ(update.get().error(), "LADA installation was cancelled");
  // The cancelled update must leave the status and the verdict of the first installation in force,
  // not an error.
  EXPECT_EQ(record()["status"], "installed");
  EXPECT_EQ(record()["readiness"]["status"], "ready");
  EXPECT_EQ(folder_names(addons), std::vector<std::string>{"lada"});

  // The shutdown raises the same cancellation and waits for the installation to end.
  auto again = std::async(std::launch::async, [&] { return m->install_lada_addon(true, 60s); });
  await_progress_on("linux_x86_64_cuda");
  m->shutdown();
  EXPECT_EQ(again.get().error(), "LADA installation was cancelled");
  EXPECT_EQ(m->install_lada_addon(true, 60s).error(), "Application shutdown is in progress");
  // Let go only after both updates have ended, so that it was the cancellation that ended them and
  // not data arriving after all.
  server.release_stalls();
}

TEST_F(LadaInstall, LocalBundleAndCancelDuringTheProbe) {
  // A runtime that marks its start beside itself and then hangs.
  test::LadaTestRelease slow(dir / "slow", server.origin() + "/lada/0.1.0",
                             "touch \"$0.started\"; sleep 60");
  restart(slow.trust);
  const fs::path manifest = slow.write_bundle(dir / "bundle");
  test::ScopedEnv local("VARNICA_LADA_RELEASE_MANIFEST", manifest.string());
  auto install = std::async(std::launch::async, [&] { return m->install_lada_addon(true, 60s); });
  // The staging folder's name is not known to the test, so each child of addons is tried. Error
  // codes are used instead of exceptions because the folder may not exist yet, or may change under
  // the iterator while the installation works in it; either case just means another round of the
  // loop.
  const auto probe_started = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(addons, ec), end; !ec && it != end; it.increment(ec)) {
      if (fs::exists(it->path() / "runtime/bin/varnica-lada-sidecar.started", ec)) return true;
    }
    return false;
  };
  while (!probe_started()) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(record()["readiness"]["status"], "probing");
  EXPECT_TRUE(m->cancel_lada_install());
  EXPECT_EQ(install.get().error(), "LADA installation was cancelled");
  // This was a first installation, so cancelling leaves the folder empty, whereas a cancelled
  // update leaves the old deployment there.
  EXPECT_EQ(folder_names(addons), std::vector<std::string>{});
  EXPECT_TRUE(server.requested().empty());
}

}  // namespace
}  // namespace varnica::addons::lada
