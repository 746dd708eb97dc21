// The tag and age tasks with the task context the program builds: they reach the add-on
// manager's real sidecars (the Auto Tagger's own, over the stand-in runtime and test model;
// a small guarded script that answers as the detector does), send the launch's
// token, and store what comes back.
#include "addons/files.hpp"
#include "addons/manager.hpp"
#include "app/startup_worker.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "services/task_queue/age_task.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/tag_task.hpp"
#include "support/addon_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/tagger_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The detector's script: guarded as every sidecar is (it refuses a request without the
// token), answering as the detector does.
constexpr const char* kDetector = R"(
from fastapi import FastAPI, Request

from sidecar_guard import guard

app = FastAPI()
guard(app)


@app.get("/health")
def health():
    return {"status": "ok"}


@app.post("/detect")
async def detect(request: Request):
    return {"num_faces": 1, "faces": [], "min_age": 31, "max_age": 31, "detected_ages": "31"}
)";

// The fixture builds the program's own state over a temporary data folder, then swaps in an add-on
// manager with test ports and sources. The tests call the task functions themselves, so no queue
// runs between a payload and its result.
class SidecarTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svp = std::make_shared<playback::SvpSnapshotStore>(playback::SvpSnapshotStore{"/tmp/x"});
    auto made = new_app_state(data.path(), 8790, svp, runtime);
    ASSERT_TRUE(made) << made.error().message;
    state = *made;
    addons::AddonManagerOptions o;
    o.data_dir = data.path();
    o.health.pause = 50ms;
    // The manager gets its ports from the fixture's fields through the captured this. Every id
    // other than auto-tagger gets age_port.
    o.port = [this](std::string_view id) { return id == "auto-tagger" ? tagger_port : age_port; };
    // The Auto Tagger's own sidecar; the detector's script above beside the real guard.
    o.sources = [](std::string_view id) {
      if (id == addons::kAutoTagger) return addons::addon_sources(id);
      auto sources = addons::addon_sources("age-detector");
      // Only the first source's text is replaced. The others stay as the program ships them, so
      // the sidecar_guard import in the script finds the real guard.
      sources.at(0).second = kDetector;
      return sources;
    };
    test::prepare_tagger_addon(data.path());
    // The tests start the sidecars without installing them, so what an install would leave behind
    // has to be in place first.
    test::make_system_venv(addons::addon_venv_dir(data.path(), "age-detector"));
    state->addons = std::make_shared<addons::AddonManager>(std::move(o));
  }

  // A failed ASSERT here returns from this helper only; the test that called it runs on with the
  // failure recorded.
  void sql(db::Library& library, const std::string& statement) {
    auto conn = library.pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(statement)) << statement;
  }
  // Reads one integer from the database of directory 1. The statement must yield a row with a
  // value, because the result is dereferenced unchecked.
  std::int64_t dir_int(const std::string& statement) {
    auto pool = state->libraries.primary()->directory_dbs.create_directory_pool(1);
    auto conn = (*pool)->get();
    return *(*(*conn)->query_value<std::int64_t>(statement));
  }

  // Declaration order matters: config must exist before xdg takes its path, and state, declared
  // after the folders and the runtime, is released before they go.
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  test::TempDir data;
  test::TempDir files;
  Runtime runtime{{1, 2}};
  std::shared_ptr<AppState> state;
  const std::uint16_t tagger_port = test::free_loopback_port();
  const std::uint16_t age_port = test::free_loopback_port();
};

TEST_F(SidecarTasks, TagAndAgeTasksReachTheSidecarsWithTheirToken) {
  ASSERT_TRUE(state->addons->start_sidecar("auto-tagger"));
  ASSERT_TRUE(state->addons->start_sidecar("age-detector"));
  const auto primary = state->libraries.primary();
  // The watched folder is a row of the main library, while its pictures and their tags live in the
  // directory's own database, opened below under the same id 1.
  sql(*primary, "INSERT INTO watch_directories (id, path, name) VALUES (1, '" +
                    files.path().string() + "', 'dir')");
  const std::string path = (files.path() / "a.png").string();
  test::write_solid_image(path, 40, 30, {255, 0, 0});
  auto pool = primary->directory_dbs.create_directory_pool(1);
  ASSERT_TRUE(pool);
  {
    auto conn = (*pool)->get();
    ASSERT_TRUE(
        (*conn)->exec("INSERT INTO images (id, filename, file_hash) VALUES (5, 'a.png', 'h5');"
                      "INSERT INTO image_files (image_id, original_path) VALUES (5, '" +
                      path + "')"));
  }

  // Built after SetUp has replaced state->addons, so the tasks reach the manager with the test's
  // ports.
  const auto context = task_queue_context(state);
  const json payload = {{"image_id", 5}, {"directory_id", 1}};
  ASSERT_TRUE(services::task_queue::run_tag_task(*primary, payload, context->addons));
  // Only automatic rows are counted, against the number of tags the test model should give a pure
  // red picture.
  EXPECT_EQ(dir_int("SELECT COUNT(*) FROM image_tags WHERE image_id = 5 AND is_manual = 0"),
            static_cast<std::int64_t>(test::expected_tagger_tags({255, 0, 0}).size()));
  ASSERT_TRUE(services::task_queue::run_age_detect_task(*primary, payload, context->addons));
  // The script answers 31 for whatever it is sent, so a stored 31 came from the sidecar's answer
  // and not from the picture.
  EXPECT_EQ(dir_int("SELECT max_detected_age FROM images WHERE id = 5"), 31);

  {  // a killed tagger is started again once by the next task, which then succeeds
    // Capturing starts here, so the count of restart lines below covers this crash alone.
    test::LogCapture log;
    int pid = 0;
    std::ifstream(addons::addon_dir(data.path(), addons::kAutoTagger) / "sidecar.pid") >> pid;
    // A pid file that cannot be read leaves 0, and kill with pid 0 would signal the test's own
    // process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The exit is noticed some time after the kill. The next task must not run while the record
    // still says Running, so this polls for up to 20 seconds.
    while (state->addons->status_of(addons::kAutoTagger)->is(addons::AddonStatus::State::Running) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(state->addons->status_of(addons::kAutoTagger)->is(addons::AddonStatus::State::Error));
    auto conn = (*pool)->get();
    // The first run's tags are removed, so the same count afterwards can only come from the
    // restarted sidecar.
    ASSERT_TRUE((*conn)->exec("DELETE FROM image_tags WHERE image_id = 5"));
    ASSERT_TRUE(services::task_queue::run_tag_task(*primary, payload, context->addons));
    EXPECT_EQ(dir_int("SELECT COUNT(*) FROM image_tags WHERE image_id = 5 AND is_manual = 0"),
              static_cast<std::int64_t>(test::expected_tagger_tags({255, 0, 0}).size()));
    EXPECT_EQ(log.count("[AddonManager] Restarting addon 'auto-tagger' after its unexpected exit"), 1u);
    EXPECT_TRUE(state->addons->status_of(addons::kAutoTagger)->is(addons::AddonStatus::State::Running));
  }

  // A stop that was asked for differs from a crash: the status goes back to Installed instead of
  // Error, and the next task fails with that status in its message rather than starting the
  // sidecar again.
  ASSERT_TRUE(state->addons->stop_addon("auto-tagger", false));
  const auto stopped = services::task_queue::run_tag_task(*primary, payload, context->addons);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("(status: Installed)"), std::string::npos)
      << stopped.error().message();
}

}  // namespace
}  // namespace varnica::app
