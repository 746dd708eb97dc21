// The restoration add-on's probe route and its record through the real server.
#include "addons/files.hpp"
#include "support/app_test_server.hpp"
#include "support/lada_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::addons {
namespace {

using nlohmann::json;

TEST(LadaRoutes, ProbeRouteAnswersTheReadiness) {
  test::AppTestServer server;
  auto client = server.client();
  const json missing = {{"active_backend", nullptr},
                        {"configured_backend", "auto"},
                        {"probe_evidence", nullptr},
                        {"reason", "Install the LADA add-on to enable video restoration"},
                        {"status", "not_installed"}};
  EXPECT_EQ(client.get("/api/addons/lada").json()["addon"]["readiness"], missing);
  const auto probed = client.post("/api/addons/lada/probe", "", "");
  EXPECT_EQ(probed.status, 200);
  EXPECT_EQ(probed.json(), json({{"readiness", missing}}));
  for (const char* id : {"svp", "nope"}) {
    const auto refused = client.post(std::string("/api/addons/") + id + "/probe", "", "");
    EXPECT_EQ(refused.status, 400) << id;
    EXPECT_EQ(refused.json()["detail"],
              std::string("Addon '") + id + "' does not expose a managed runtime probe");
  }

  // An installed deployment is probed through its runtime.
  test::install_lada_deployment(varnica::addons::addon_dir(server.data_dir(), "lada"),
                                test::lada_printing_script(test::lada_ready_report()));
  const auto ready = client.post("/api/addons/lada/probe", "", "").json()["readiness"];
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["active_backend"], "cuda");
  EXPECT_EQ(client.get("/api/addons").json()["addons"][5]["readiness"], ready);
}

}  // namespace
}  // namespace varnica::routes::addons
