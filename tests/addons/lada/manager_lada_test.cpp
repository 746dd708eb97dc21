// The restoration add-on in the add-on manager: its first readiness, the readiness probe
// under the one LADA permit, the start-up verification and the recovery of an interrupted
// activation.
#include "addons/info.hpp"
#include "addons/lada_install/activation.hpp"
#include "addons/manager.hpp"

#include "support/lada_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lada::LadaReadinessStatus;
using S = LadaReadinessStatus;

struct LadaManagerTest : ::testing::Test {
  test::TempDir data;
  fs::path folder = addon_dir(data.path(), kLada);

  // Each call plays one program start over the same data folder. The constructor recovers an
  // interrupted activation and sets the first readiness from what is on disk, so a test has to
  // write its files before calling this.
  std::unique_ptr<AddonManager> manager() {
    AddonManagerOptions o;
    o.data_dir = data.path();
    // No accelerator is ever observed here, yet a probe can still end Ready with cuda active: that
    // verdict follows the report of the deployed runtime.
    o.observe_accelerators = [] { return lada::AcceleratorObservation{}; };
    return std::make_unique<AddonManager>(std::move(o));
  }
  // at() throws when the key is absent, so a record without readiness fails the test instead of
  // reading as null.
  nlohmann::json readiness(const AddonManager& m) {
    return addon_info(m, *find_catalog_entry(kLada)).at("readiness");
  }
};

TEST_F(LadaManagerTest, FirstReadinessFollowsTheDeploymentRecord) {
  data.write("settings.json", R"({"lada":{"backend":"xpu"}})");
  {
    // The block ends this manager before a deployment is put on disk, so the second manager below
    // stands for the next start.
    auto m = manager();
    EXPECT_EQ(readiness(*m), nlohmann::json::parse(
                                 R"({"active_backend":null,"configured_backend":"xpu",)"
                                 R"("probe_evidence":null,"reason":"Install the LADA add-on to )"
                                 R"(enable video restoration","status":"not_installed"})"));
    EXPECT_FALSE(addon_info(*m, *find_catalog_entry("svp")).contains("readiness"));
    // Reporting "not installed" at start-up must not write a readiness file.
    EXPECT_FALSE(fs::exists(folder / "readiness.json"));
  }
  // A record that reads makes the add-on installed; a stored readiness plays no part.
  test::install_lada_deployment(folder, "exit 0");
  data.write("addons/lada/readiness.json", R"({"status":"ready"})");
  auto m = manager();
  EXPECT_EQ(m->status_of(kLada)->state, AddonStatus::State::Installed);
  // The stored file says ready, so probing proves that it was not believed: each session has to
  // verify the deployment again.
  EXPECT_EQ(readiness(*m)["status"], "probing");
  EXPECT_EQ(readiness(*m)["reason"], "Scheduling LADA verification for this app session");
  EXPECT_TRUE(is_addon_installed(data.path(), *find_catalog_entry(kLada)));
  // The file still exists but is now empty and cannot be read as a record. is_addon_installed
  // looks at the disk on each call, so its answer changes while the manager is running.
  std::ofstream(folder / "deployment.json", std::ios::trunc) << "";
  EXPECT_FALSE(is_addon_installed(data.path(), *find_catalog_entry(kLada)));
}

TEST_F(LadaManagerTest, ProbeStoresItsVerdictAndAdmitsOneOperation) {
  auto m = manager();
  // No deployment: not installed, stored.
  EXPECT_EQ(m->probe_lada_addon(60s).status, S::NotInstalled);

  // A runtime that waits for the test to let it answer, so a second probe meets the permit.
  test::install_lada_deployment(
      folder, "touch started; while [ ! -e go ]; do sleep 0.05; done\n" +
                  test::lada_printing_script(test::lada_ready_report()));
  // The script uses the relative names started and go while the test looks for them in folder, so
  // the runtime has to run with the deployment folder as its working directory.
  auto first = std::async(std::launch::async, [&] { return m->probe_lada_addon(60s); });
  while (!fs::exists(folder / "started")) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readiness(*m)["reason"], "Verifying the selected accelerator with the LADA models");
  // The refused probe returns a Probing verdict of its own, but that verdict is not stored: the
  // readiness read next still carries the reason of the first probe.
  const auto busy = m->probe_lada_addon(60s);
  EXPECT_EQ(busy.status, S::Probing);
  EXPECT_EQ(busy.reason, "Another LADA operation is already in progress");
  EXPECT_EQ(readiness(*m)["reason"], "Verifying the selected accelerator with the LADA models");
  // Creating this file lets the script leave its loop, which looks for it every 0.05 s, and print
  // its report.
  std::ofstream(folder / "go") << "";
  const auto verdict = first.get();
  EXPECT_EQ(verdict.status, S::Ready) << verdict.reason.value_or("");
  EXPECT_EQ(readiness(*m), lada::serialize_lada_readiness(verdict));
  EXPECT_EQ(readiness(*m)["active_backend"], "cuda");
}

TEST_F(LadaManagerTest, StartupVerificationLogsItsOutcome) {
  test::install_lada_deployment(folder, test::lada_printing_script(test::lada_ready_report()));
  auto m = manager();
  test::LogCapture log;
  // The lines are taken right after this returns, so the verification has to finish within the
  // call and not in the background.
  m->resume_enabled_sidecars();
  const auto lines = log.lines();
  // Gives the index of the first line containing needle, or lines.size() when there is none, which
  // is why verified is checked against the size before it is used for the order.
  const auto at = [&](const std::string& needle) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
             return l.find(needle) != std::string::npos;
           }) - lines.begin();
  };
  const auto verified = at("[AddonManager] LADA startup verification finished with Ready");
  ASSERT_LT(verified, static_cast<long>(lines.size()));
  // The verification has to be logged before the closing line, and it does not count as a started
  // add-on, hence the 0.
  EXPECT_LT(verified, at("[AddonManager] Addon resume complete (0 addon(s) started)"));
  EXPECT_EQ(readiness(*m)["status"], "ready");
}

TEST_F(LadaManagerTest, RecoveryOfAnInterruptedActivation) {
  const fs::path addons = data / "addons";
  // One backup without an active folder comes back; staging goes.
  data.write("addons/.lada-backup-1/deployment.json", "old");
  // The numbers differ on purpose, backup 1 and staging 2: recovery goes by the kind of folder and
  // does not need the two to belong together.
  data.write("addons/.lada-staging-2/deployment.json", "new");
  lada::recover_interrupted_lada_activation(addons);
  EXPECT_EQ(data.read("addons/lada/deployment.json"), "old");
  EXPECT_FALSE(fs::exists(addons / ".lada-backup-1"));
  EXPECT_FALSE(fs::exists(addons / ".lada-staging-2"));

  // With the active folder there, backups are stale.
  data.write("addons/.lada-backup-3/x", "stale");
  // Depends on the step above, which has put addons/lada back. With it in place the backup is
  // deleted and not restored.
  lada::recover_interrupted_lada_activation(addons);
  EXPECT_FALSE(fs::exists(addons / ".lada-backup-3"));
  EXPECT_TRUE(fs::exists(addons / "lada"));

  // Two backups without an active folder: both kept, logged, start-up goes on.
  fs::remove_all(addons / "lada");
  data.write("addons/.lada-backup-4/x", "a");
  data.write("addons/.lada-backup-5/x", "b");
  data.write("addons/.lada-staging-6/x", "c");
  test::LogCapture log;
  // The log capture must exist before this line, because recovery runs while the manager is being
  // built. A failed recovery is only logged, so construction still succeeds.
  auto m = manager();
  EXPECT_TRUE(log.contains("[AddonManager] Failed to recover interrupted LADA activation: "
                           "Multiple LADA rollback deployments exist; refusing to discard them"));
  EXPECT_TRUE(fs::exists(addons / ".lada-backup-4"));
  EXPECT_TRUE(fs::exists(addons / ".lada-backup-5"));
  // Even the staging folder, which a successful recovery removes, is kept: when recovery refuses,
  // it deletes nothing.
  EXPECT_TRUE(fs::exists(addons / ".lada-staging-6"));
}

}  // namespace
}  // namespace varnica::addons
