// The restoration add-on's probe route and its record through the real server.
#include "addons/files.hpp"
#include "addons/manager.hpp"
#include "app/state.hpp"
#include "support/app_test_server.hpp"
#include "support/lada_fixture.hpp"
#include "support/lada_release.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace varnica::routes::addons {
namespace {

using nlohmann::json;

TEST(LadaRoutes, ProbeRouteAnswersTheReadiness) {
  test::AppTestServer server;
  auto client = server.client();
  // The readiness expected when nothing is deployed. The add-on record and the probe route must
  // both give exactly this object, including the null members.
  const json missing = {{"active_backend", nullptr},
                        {"configured_backend", "auto"},
                        {"probe_evidence", nullptr},
                        {"reason", "Install the LADA add-on to enable video restoration"},
                        {"status", "not_installed"}};
  EXPECT_EQ(client.get("/api/addons/lada").json()["addon"]["readiness"], missing);
  const auto probed = client.post("/api/addons/lada/probe", "", "");
  EXPECT_EQ(probed.status, 200);
  EXPECT_EQ(probed.json(), json({{"readiness", missing}}));
  // One id is in the catalog and the other is not, yet both get the same 400: this route does not
  // answer 404 for an unknown add-on.
  for (const char* id : {"svp", "nope"}) {
    const auto refused = client.post(std::string("/api/addons/") + id + "/probe", "", "");
    EXPECT_EQ(refused.status, 400) << id;
    EXPECT_EQ(refused.json()["detail"],
              std::string("Addon '") + id + "' does not expose a managed runtime probe");
  }

  // An installed deployment is probed through its runtime.
  test::install_lada_deployment(varnica::addons::addon_dir(server.data_dir(), "lada"),
                                test::lada_printing_script(test::lada_ready_report()));
  // The fixture's runtime is a script that prints a ready report, so "ready" and "cuda" come from
  // running it and not from the hardware of this machine.
  const auto ready = client.post("/api/addons/lada/probe", "", "").json()["readiness"];
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["active_backend"], "cuda");
  // The list must carry the same readiness that the probe just returned. Index 5 is LADA's place
  // in the catalog order.
  EXPECT_EQ(client.get("/api/addons").json()["addons"][5]["readiness"], ready);
}

// Install, cancel, update and uninstall of "lada" against a release on loopback HTTPS, on a
// host with an NVIDIA 570 driver.
TEST(LadaRoutes, InstallCancelAndUninstall) {
  namespace fs = std::filesystem;
  namespace lada = varnica::addons::lada;
  using Mode = test::ServedFile::Mode;
  // Declared first so that it is destroyed last, after the servers that use files below it.
  test::TempDir dir;
  test::LadaReleaseServer release_server(dir / "tls");
  // The release is built around the server's origin, so the server must exist before it.
  test::LadaTestRelease release(dir / "built", release_server.origin() + "/lada/0.1.0");
  release.serve_on(release_server);
  test::AppTestServer::Options options;
  // Captures by reference, so the release and its server have to outlive the call that configures
  // the app.
  options.configure = [&](app::AppState& s) {
    varnica::addons::AddonManagerOptions o;
    // The data directory is read from the manager already in the state, which has to happen before
    // that manager is replaced below.
    o.data_dir = s.addons->data_dir();
    o.lada_trust = release.trust;
    // The loopback server's certificate comes from a test authority, so the downloads need its
    // file to accept the HTTPS connection.
    o.lada_trust.ca_file = release_server.ca_file();
    // Replaces the look at the real hardware, so the choice of packages does not depend on the
    // machine running the test.
    o.observe_accelerators = [] {
      lada::AcceleratorObservation host;
      host.nvidia_device_present = host.nvidia_driver_present = true;
      host.nvidia_driver_version = "570.86.10";
      return host;
    };
    s.addons = std::make_shared<varnica::addons::AddonManager>(std::move(o));
  };
  test::AppTestServer server(options);
  auto client = server.client();
  const std::string licence = "You must accept AGPL-3.0-only before installing LADA";
  // A missing body and an explicit false are refused alike: only a true value counts as
  // acceptance.
  for (const std::string body : {"", R"({"accepted_license": false})"}) {
    const auto refused =
        client.post("/api/addons/lada/install", body, body.empty() ? "" : "application/json");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), json({{"detail", licence}}));
  }
  // The licence check comes before any network use, so the release server must not have seen a
  // single request yet.
  EXPECT_TRUE(release_server.requested().empty());
  const auto cast = client.post("/api/addons/cast/install/cancel", "", "");
  EXPECT_EQ(cast.status, 400);
  EXPECT_EQ(cast.json()["detail"], "Addon 'cast' does not expose a cancellable managed installer");
  const auto idle = client.post("/api/addons/lada/install/cancel", "", "");
  EXPECT_EQ(idle.status, 400);
  EXPECT_EQ(idle.json()["detail"], "No LADA installation is in progress");

  const std::string accepted = R"({"accepted_license": true})";
  const auto installed = client.post("/api/addons/lada/install", accepted);
  // Asserted because the rest of the test updates and removes this deployment.
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.json()["status"], "installed");
  EXPECT_EQ(installed.json()["addon_id"], "lada");
  EXPECT_EQ(installed.json()["readiness"]["status"], "ready");
  EXPECT_EQ(client.post("/api/addons/lada/probe", "", "").json()["readiness"]["status"], "ready");

  // An update from a server that stalls is cancelled; the installed deployment stays ready.
  release_server.serve(release.package_path("model_bundle"),
                       {release.package_bytes.at("model_bundle"), Mode::Stall, 5});
  // Runs on its own thread with its own client, because the call does not return while the
  // download stalls.
  auto update = std::async(std::launch::async, [&] {
    return server.client().post("/api/addons/lada/update", accepted);
  });
  const auto progress_on = [&](const std::string& package) {
    const auto record = client.get("/api/addons/lada").json()["addon"];
    // The progress member exists only during an operation, so its presence is checked first:
    // reading a missing key of a const JSON object is undefined.
    return record.contains("installation_progress") &&
           record["installation_progress"]["package"] == package;
  };
  while (!progress_on("model_bundle")) std::this_thread::sleep_for(10ms);
  // Seeing progress on the stalled package proves that the update holds the operation, so this
  // install is refused at once instead of waiting.
  const auto second = client.post("/api/addons/lada/install", accepted);
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.json()["detail"],
            "Failed to install addon 'lada': Another LADA operation is already in progress");
  // The cancel call only asks for the stop and answers "cancelling". The outcome arrives through
  // the update's own request, which ends with a 500.
  const auto cancelling = client.post("/api/addons/lada/install/cancel", "", "");
  EXPECT_EQ(cancelling.json(), json({{"status", "cancelling"}, {"addon_id", "lada"}}));
  const auto cancelled = update.get();
  EXPECT_EQ(cancelled.status, 500);
  EXPECT_EQ(cancelled.json()["detail"],
            "Failed to repair addon 'lada': LADA installation was cancelled");
  // The cancelled update must leave the earlier deployment in place and usable.
  EXPECT_EQ(client.get("/api/addons/lada").json()["addon"]["readiness"]["status"], "ready");

  // An uninstall during an installation waits for it, then removes it all.
  auto again = std::async(std::launch::async, [&] {
    // The model bundle is still served in stalling mode, so this update stops at the same point as
    // the one before.
    return server.client().post("/api/addons/lada/update", accepted);
  });
  while (!progress_on("model_bundle")) std::this_thread::sleep_for(10ms);
  auto uninstall = std::async(std::launch::async, [&] {
    return server.client().post("/api/addons/lada/uninstall", "", "");
  });
  // Plants a leftover backup directory beside the add-on, which the uninstall has to clear as
  // well.
  fs::create_directories(server.data_dir() / "addons" / ".lada-backup-stale");
  // Still waiting: the installation holds the permit until the stall ends.
  EXPECT_EQ(uninstall.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Ends the stall only after the check above, since the uninstall could finish as soon as the
  // update lets go.
  release_server.release_stalls();
  EXPECT_EQ(again.get().status, 500);  // the stalled body ended short
  const auto removed = uninstall.get();
  EXPECT_EQ(removed.json(), json({{"status", "uninstalled"}, {"addon_id", "lada"}}));
  // The parent directory remains but must be empty: the deployment, the remains of the failed
  // update and the planted backup are all gone.
  EXPECT_TRUE(fs::is_empty(server.data_dir() / "addons"));
  const auto record = client.get("/api/addons/lada").json()["addon"];
  EXPECT_EQ(record["status"], "not_installed");
  EXPECT_EQ(record["readiness"]["status"], "not_installed");
  EXPECT_EQ(record["readiness"]["reason"], "Install the LADA add-on to enable video restoration");
}

}  // namespace
}  // namespace varnica::routes::addons
