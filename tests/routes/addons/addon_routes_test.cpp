// The add-on routes through the real server: the records, the changes that run nothing, the
// host-only rule, and Python add-ons started, reinstalled and removed; one install through a
// real venv and an offline pip over wheels the test writes.
#include "addons/files.hpp"
#include "addons/manager.hpp"
#include "app/state.hpp"
#include "services/http_client.hpp"
#include "support/addon_fixture.hpp"
#include "support/app_test_server.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace varnica::routes::addons {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using varnica::addons::AddonManager;
using varnica::addons::AddonManagerOptions;

constexpr const char* kWhisper = "whisper-subtitles";

// A server whose add-on manager serves the Python sidecars on `port` (when given).
test::AppTestServer::Options with_sidecar_port(std::optional<std::uint16_t> port,
                                               bool peer_from_header = false) {
  // Without a port the configure step returns early and the server keeps the manager it already
  // has. With peer_from_header set, a test can choose the peer address that the server sees.
  test::AppTestServer::Options o;
  o.peer_from_header = peer_from_header;
  o.configure = [port](app::AppState& s) {
    if (!port) return;
    AddonManagerOptions m;
    m.data_dir = s.data_dir();
    m.health.pause = 50ms;
    // The add-on name is ignored, so every add-on gets this same port and a test can run only one
    // sidecar at a time. The number is copied into the inner lambda because the manager calls it
    // after configure has returned.
    m.port = [p = *port](std::string_view) { return p; };
    s.addons = std::make_shared<AddonManager>(std::move(m));
  };
  return o;
}

json addon(test::AppTestServer& server, const std::string& id) {
  // The at() call throws when the answer has no "addon" member, so an unknown id ends the test
  // here instead of passing on an empty record.
  return server.client().get("/api/addons/" + id).json().at("addon");
}

// The pid recorded for the running sidecar of `id`.
int recorded_pid(const fs::path& data, const std::string& id) {
  std::ifstream in(varnica::addons::addon_dir(data, id) / "sidecar.pid");
  // Stays 0 when the pid file cannot be opened, since a failed stream leaves the variable
  // untouched.
  int pid = 0;
  in >> pid;
  return pid;
}

TEST(AddonRoutes, RecordsOfTheCatalog) {
  test::AppTestServer server;
  const json list = server.client().get("/api/addons").json().at("addons");
  ASSERT_EQ(list.size(), 8u);
  // The catalog order is part of the contract, and the index checks below rely on it: 0 to 4 are
  // Python add-ons, 5 is the managed bundle, and 6 and 7 are built in.
  const std::vector<std::string> order = {"auto-tagger",   "age-detector", "whisper-subtitles",
                                          "cast",          "svp",          "lada",
                                          "curation-game", "wd14-sidecar"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const json& r = list[i];
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(r.at("id"), order[i]);
    EXPECT_EQ(r.at("status"), "not_installed");
    EXPECT_EQ(r.at("installed"), false);
    // The bundle at index 5 is the mixed case: its runtime is "sidecar" like the Python ones, but
    // it needs no start and has a null port, and it alone carries readiness, license and
    // source_url.
    EXPECT_EQ(r.at("requires_start"), i < 5);
    EXPECT_EQ(r.at("runtime"), i < 6 ? "sidecar" : "builtin");
    EXPECT_EQ(r.at("installation"), i < 5 ? "python_venv" : i == 5 ? "managed_bundle" : "builtin");
    EXPECT_EQ(r.at("port").is_null(), i >= 5);
    EXPECT_EQ(r.contains("readiness"), i == 5);
    EXPECT_FALSE(r.contains("installation_progress"));
    EXPECT_EQ(r.contains("license"), i == 5);
    EXPECT_EQ(r.contains("source_url"), i == 5);
  }
  EXPECT_EQ(list[0].at("port"), 18001);
  EXPECT_EQ(list[5].at("license"), "AGPL-3.0-only");
  EXPECT_EQ(list[7].at("name"), "WD14 Text Sidecars");

  const auto one = server.client().get("/api/addons/cast").json();
  EXPECT_EQ(one.at("addon").at("id"), "cast");
  EXPECT_EQ(one.at("status"), "not_installed");
  // Ids match by exact case, and the message repeats the id as the caller wrote it.
  const auto upper = server.client().get("/api/addons/Cast");
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(upper.json(), json({{"detail", "Addon 'Cast' not found"}}));

  // The venv on disk shows as installed while the status keeps its own source.
  server.state().addons->set_addon_status("cast", varnica::addons::AddonStatus::failed("boom"));
  // An empty directory is enough here: "installed" follows the presence of the venv directory, not
  // its content.
  fs::create_directories(varnica::addons::addon_venv_dir(server.data_dir(), "cast"));
  // A failed status is an object holding the error text, where other states are plain strings.
  // Text set directly, as here, gets no "Internal error: " prefix.
  EXPECT_EQ(addon(server, "cast").at("status"), json({{"error", "boom"}}));
  EXPECT_EQ(addon(server, "cast").at("installed"), true);
}

TEST(AddonRoutes, ChangesThatRunNoProcess) {
  test::AppTestServer server;
  auto client = server.client();
  struct Case {
    std::string method_path;
    int status;
    std::string detail;
  };
  // An unknown id is a 404 for install and uninstall but a 500 for update and start, each with its
  // own wording. LADA's licence is asked for on update as well as on install, even though nothing
  // is installed yet.
  const std::vector<Case> refusals = {
      {"/api/addons/nope/install", 404, "Addon 'nope' not found"},
      {"/api/addons/nope/uninstall", 404, "Addon 'nope' not found"},
      {"/api/addons/nope/update", 500, "No state for addon 'nope'"},
      {"/api/addons/nope/start", 500, "Failed to start addon 'nope': Unknown addon: nope"},
      {"/api/addons/lada/stop", 500,
       "Failed to stop addon 'lada': Addon 'lada' is stopped with its owned playback session"},
      {"/api/addons/lada/install", 400, "You must accept AGPL-3.0-only before installing LADA"},
      {"/api/addons/lada/update", 400, "You must accept AGPL-3.0-only before installing LADA"},
      {"/api/addons/cast/start", 500,
       "Failed to start addon 'cast': Addon 'cast' is not installed"},
      {"/api/addons/curation-game/update", 500,
       "Failed to repair addon 'curation-game': Addon 'curation-game' does not require a sidecar"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method_path);
    const auto r = client.post(c.method_path, "", "");
    EXPECT_EQ(r.status, c.status);
    // Comparing the whole object also proves that a refusal carries no member besides "detail".
    EXPECT_EQ(r.json(), json({{"detail", c.detail}}));
  }
  // A failed update leaves the error as the status, in its displayed form.
  EXPECT_EQ(addon(server, "curation-game").at("status"),
            json({{"error",
                   "Internal error: Failed to repair addon 'curation-game': Addon "
                   "'curation-game' does not require a sidecar"}}));
  // The licence refusal comes before any state change, so LADA keeps its old status, unlike the
  // failed update of "curation-game" above.
  EXPECT_EQ(addon(server, "lada").at("status"), "not_installed");

  // The body: none, or a JSON object with a boolean accepted_license, which only LADA reads.
  EXPECT_EQ(client.post("/api/addons/curation-game/install", "{}").status, 422);
  // A body of another content type is refused with 415, apart from the 422 for JSON that lacks the
  // field.
  EXPECT_EQ(client.post("/api/addons/curation-game/install", "yes", "text/plain").status, 415);
  const auto installed =
      client.post("/api/addons/curation-game/install", R"({"accepted_license": true})");
  EXPECT_EQ(installed.status, 200);
  EXPECT_EQ(installed.json(), json({{"status", "installed"}, {"addon_id", "curation-game"}}));
  // Installing again succeeds, and a request without a body is accepted as well.
  EXPECT_EQ(client.post("/api/addons/curation-game/install", "", "").status, 200);
  const fs::path marker =
      varnica::addons::installed_marker_path(server.data_dir(), "curation-game");
  std::ifstream in(marker, std::ios::binary);
  // The marker is compared byte for byte, including the final newline, so a change in how it is
  // written shows up here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"installed\":true}\n");
  EXPECT_EQ(addon(server, "curation-game").at("status"), "installed");

  const auto removed = client.post("/api/addons/curation-game/uninstall", "", "");
  EXPECT_EQ(removed.json(), json({{"status", "uninstalled"}, {"addon_id", "curation-game"}}));
  // Uninstalling removes the add-on's whole directory, not just the marker inside it.
  EXPECT_FALSE(fs::exists(marker.parent_path()));
  EXPECT_EQ(addon(server, "curation-game").at("status"), "not_installed");
}

TEST(AddonRoutes, ChangesAreForTheHostOnly) {
  // No port is given, so the server's own manager stays. The second argument makes the server take
  // the peer address from a test header, which lets a loopback connection pose as another machine
  // on the network.
  test::AppTestServer server(with_sidecar_port(std::nullopt, true));
  auto client = server.client();
  // The settings pages' installs run pip too, the subtitle one under a prefix open to all.
  for (const std::string path :
       {"/api/addons/cast/install", "/api/addons/cast/update", "/api/addons/cast/uninstall",
        "/api/addons/cast/start", "/api/addons/cast/stop", "/api/settings/whisper/install",
        "/api/settings/age-detection/install"}) {
    SCOPED_TRACE(path);
    const auto r =
        client.post(path, "", "", {{test::AppTestServer::kTestPeerHeader, "192.168.1.20"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json().at("error"), "This endpoint is only accessible from localhost");
  }
  // This request sends no peer header and is answered. The unchanged status shows that the refused
  // calls never reached the add-on.
  EXPECT_EQ(addon(server, "cast").at("status"), "not_installed");
}

// A Python add-on whose venv sees Debian's FastAPI: started, reinstalled while running,
// stopped and removed while running.
TEST(SidecarRoutes, RunningAddonIsReinstalledStoppedAndRemoved) {
  // The port is picked before the server exists because its options carry the number to the add-on
  // manager. The last check of the test searches for the same number.
  const std::uint16_t port = test::free_loopback_port();
  test::AppTestServer server(with_sidecar_port(port));
  const fs::path data = server.data_dir();
  // The venv is built directly, without an install. Its presence alone does not change the status,
  // so the status is set to Installed by hand on the next line.
  test::make_system_venv(varnica::addons::addon_venv_dir(data, kWhisper));
  server.state().addons->set_addon_status(
      kWhisper, varnica::addons::AddonStatus::of(varnica::addons::AddonStatus::State::Installed));
  auto client = server.client();
  const std::string base = std::string("/api/addons/") + kWhisper;

  EXPECT_EQ(client.post(base + "/start", "", "").json(),
            json({{"status", "started"}, {"addon_id", kWhisper}}));
  EXPECT_EQ(addon(server, kWhisper).at("status"), "running");
  // Kept so that the reinstall below can be told apart from a sidecar that was simply left
  // running.
  const int first = recorded_pid(data, kWhisper);

  // Installing a running add-on takes it down, finds it installed, and brings it back.
  EXPECT_EQ(client.post(base + "/install", "", "").status, 200);
  EXPECT_EQ(addon(server, kWhisper).at("status"), "running");
  // A different pid proves that the old process was replaced. The "running" status alone would
  // look the same if nothing had happened.
  EXPECT_NE(recorded_pid(data, kWhisper), first);

  // An update runs pip, offline here, which cannot satisfy the requirements: the error
  // answers, and the add-on that ran is running again.
  test::ScopedEnv no_index("PIP_NO_INDEX", "1");
  test::ScopedEnv no_check("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  // The pip settings above are environment variables, which the pip process inherits from this
  // one.
  const auto update = client.post(base + "/update", "", "");
  EXPECT_EQ(update.status, 500);
  const std::string update_error = update.json().value("detail", "");
  EXPECT_TRUE(
      update_error.starts_with("Failed to repair addon 'whisper-subtitles': pip install failed: "))
      << update_error;
  EXPECT_EQ(addon(server, kWhisper).at("status"), "running");

  EXPECT_EQ(client.post(base + "/stop", "", "").json(),
            json({{"status", "stopped"}, {"addon_id", kWhisper}}));
  EXPECT_EQ(addon(server, kWhisper).at("status"), "installed");
  // Stopping also writes the choice to the data directory, so it is checked on disk and not only
  // in the status.
  EXPECT_EQ(varnica::addons::read_addon_enabled(data, kWhisper), false);

  // Started again so that the uninstall meets a live sidecar and has to end it before removing its
  // directory.
  ASSERT_EQ(client.post(base + "/start", "", "").status, 200);
  EXPECT_EQ(client.post(base + "/uninstall", "", "").json(),
            json({{"status", "uninstalled"}, {"addon_id", kWhisper}}));
  EXPECT_FALSE(fs::exists(varnica::addons::addon_dir(data, kWhisper)));
  EXPECT_EQ(addon(server, kWhisper).at("status"), "not_installed");
  // Linux keeps a process's arguments separated by NUL bytes, so the search text needs one between
  // "--port" and the number. It is appended as a char because a NUL inside a C string literal
  // would cut the text short. A count of 0 shows that no sidecar outlived the uninstall.
  EXPECT_EQ(test::processes_mentioning(std::string("--port") + '\0' + std::to_string(port)), 0);
}

// One real install: a venv with pip, offline over the test's wheels. A missing wheel fails
// it cleanly; with the wheel a retry installs while a second install is refused.
TEST(SidecarInstall, OfflinePipInstallFailsCleanlyThenInstallsOnce) {
  test::TempDir wheels;
  // The set written here and on the next line lacks faster-whisper, which is what makes the first
  // install fail.
  test::write_wheels(wheels.path(), test::debian_fixup_wheels());
  test::write_wheels(wheels.path(), {"numpy:1.26.4"});
  const char* path = std::getenv("PATH");
  // Puts /usr/bin ahead of the other directories, so programs looked up by name are taken from the
  // system first. An unset PATH is read as empty.
  test::ScopedEnv env_path("PATH", std::string("/usr/bin:") + (path ? path : ""));
  test::ScopedEnv no_index("PIP_NO_INDEX", "1");
  // With the index switched off, this directory is the only place where pip can find packages, so
  // the test decides which requirements can be met by adding wheels to it.
  test::ScopedEnv links("PIP_FIND_LINKS", wheels.path().string());
  test::ScopedEnv no_check("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  test::ScopedEnv system("VARNICA_ADDON_SYSTEM_PACKAGES", "1");
  const std::uint16_t port = test::free_loopback_port();
  test::AppTestServer server(with_sidecar_port(port));
  const fs::path venv = varnica::addons::addon_venv_dir(server.data_dir(), kWhisper);
  const std::string base = std::string("/api/addons/") + kWhisper;

  // pip runs for seconds: the program's own client, with room to wait for it.
  const auto install = [&] {
    // Each call builds its own client, so the lambda can run on another thread while the test
    // keeps polling through different ones.
    services::HttpClient http;
    services::OutgoingRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + base + "/install";
    r.timeout = 600s;
    auto answer = http.send(r);
    // Status 0, which no HTTP answer carries, marks a request that failed in transit.
    return answer ? std::make_pair(answer->head.status, json::parse(answer->body))
                  : std::make_pair(0, json());
  };

  const auto failed = install();
  EXPECT_EQ(failed.first, 500);
  const std::string detail = failed.second.value("detail", "");
  EXPECT_TRUE(
      detail.starts_with("Failed to install addon 'whisper-subtitles': pip install failed: "))
      << detail;
  // The pip output has to reach the caller, naming the requirement that could not be met.
  EXPECT_NE(detail.find("faster-whisper==1.2.1"), std::string::npos) << detail;
  // The stored status holds the same text as the answer, with the "Internal error: " prefix added.
  EXPECT_EQ(addon(server, kWhisper).at("status"), json({{"error", "Internal error: " + detail}}));
  // A failed install takes its half-built venv away. If it stayed, the add-on would be listed as
  // installed.
  EXPECT_FALSE(fs::exists(venv));

  // Supplies the one missing wheel, so the retry differs from the first attempt only in this.
  test::write_wheels(wheels.path(), {"faster-whisper:1.2.1"});
  auto first = std::async(std::launch::async, install);
  // Waits until the first install has taken hold, since a second request sent earlier could win
  // the race and be the one that installs. The loop is bounded: 6000 rounds of 10 ms are about a
  // minute of sleeping, after which the checks below run anyway.
  for (int i = 0; i < 6000 && addon(server, kWhisper).at("status") != "repairing"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The refusal comes at once rather than queueing behind the running install, so the ordinary
  // test client is enough here.
  const auto second = server.client().post(base + "/install", "", "");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.json(),
            json({{"detail", "Addon 'whisper-subtitles' is already changing state"}}));
  // Joins the first install. Its 200 shows that the refused request did not disturb it.
  const auto done = first.get();
  EXPECT_EQ(done.first, 200) << done.second;
  EXPECT_TRUE(fs::exists(venv / "bin" / "pip"));
  EXPECT_EQ(addon(server, kWhisper).at("status"), "installed");
  // Starting the add-on shows that the installed packages really run, which the "installed" status
  // alone does not prove.
  EXPECT_EQ(server.client().post(base + "/start", "", "").status, 200);
  EXPECT_EQ(addon(server, kWhisper).at("status"), "running");
}

}  // namespace
}  // namespace varnica::routes::addons
