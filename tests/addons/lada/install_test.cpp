// The LADA installation: the model check and deployment files, and the activation swap.
#include "addons/lada_install/activation.hpp"
#include "addons/lada_install/deployment_files.hpp"

#include "support/lada_fixture.hpp"
#include "support/lada_release.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LadaDeploymentFiles, ModelCheckAndBothPasses) {
  test::TempDir dir;
  const fs::path staging = dir / "addons/.lada-staging-x";
  const fs::path active = dir / "addons/lada";
  test::LadaTestRelease release(dir / "built", "https://127.0.0.1:9/lada/0.1.0");
  const auto& models = release.manifest.models;
  for (const auto& m : models)
    dir.write("addons/.lada-staging-x/models/" + m.name, "weights of " + m.name);
  dir.write("addons/.lada-staging-x/models/unnamed.bin", "ignored");
  ASSERT_TRUE(verify_lada_models(staging, models));
  EXPECT_TRUE(verify_lada_models(staging, {}));

  const std::string first = models.front().name;
  auto upper = models;
  for (auto& c : upper.front().sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(verify_lada_models(staging, upper).error(),
            "Installed LADA model failed verification: " + first);
  dir.write("addons/.lada-staging-x/models/" + first, "weights of " + first + "!");
  EXPECT_EQ(verify_lada_models(staging, models).error(),
            "Installed LADA model failed verification: " + first);
  fs::remove(staging / "models" / first);
  EXPECT_EQ(verify_lada_models(staging, models)
                .error()
                .rfind("Failed to open " + (staging / "models" / first).string() + ": ", 0),
            0u);

  // First pass names the staging folder; the second the final one, written in staging.
  for (const auto& home : {staging, active}) {
    const auto d =
        build_lada_deployment(home, release.manifest, LadaBackend::Xpu, "linux_x86_64_xpu");
    EXPECT_EQ(d.artifact_sha256.size(), 3u);
    ASSERT_TRUE(
        write_lada_deployment_files(staging, release.manifest, d, LadaBackendPreference::Auto));
    const auto record = read_lada_deployment(staging);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(*record, d);
    EXPECT_EQ(record->executable, home / "runtime/bin/varnica-lada-sidecar");
    const auto probe = Json::parse(dir.read("addons/.lada-staging-x/probe.json"));
    EXPECT_EQ(probe["requested_backend"], "auto");
    EXPECT_EQ(probe["models"][0]["path"], (home / "models" / first).string());
    EXPECT_EQ(probe.begin().key(), "expected_upstream_revision");
    EXPECT_TRUE(probe["max_probe_seconds"].is_number_float());
    EXPECT_EQ(dir.read("addons/.lada-staging-x/release-manifest.json"), release.manifest_text());
  }
  EXPECT_EQ(read_lada_deployment(staging)->selected_backend, LadaBackend::Xpu);
}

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
  dir.write("addons/.lada-backup-1/leftover", "x");
  ASSERT_TRUE(activate_lada_deployment(staging, active, backup));
  EXPECT_EQ(dir.read("addons/lada/deployment.json"), "two");
  EXPECT_EQ(folder_names(dir / "addons"), std::vector<std::string>{"lada"});

  // The staging folder cannot move: the old deployment is back.
  const auto failed = activate_lada_deployment(staging, active, backup);
  EXPECT_EQ(failed.error().rfind("Failed to activate the verified LADA deployment: ", 0), 0u);
  EXPECT_EQ(dir.read("addons/lada/deployment.json"), "two");
  EXPECT_EQ(folder_names(dir / "addons"), std::vector<std::string>{"lada"});
}

}  // namespace
}  // namespace varnica::addons::lada
