// Automatic tagging through the real program: the Auto Tagger installed by an offline pip
// over the test's wheels (the stand-in runtime, on a machine without CUDA), the pictures of
// an auto-tag folder queued by the tag guardian and tagged by its sidecar on the catalog
// port, and a re-tag after the threshold was raised, which keeps a manual tag. Around them: a
// reinstall over a broken dependency record, and a stop while the CUDA diagnostic hangs.
#include "addons/files.hpp"
#include "platform/process.hpp"
#include "services/http_client.hpp"
#include "support/http_client.hpp"
#include "support/media_clips.hpp"
#include "support/program_run.hpp"
#include "support/tagger_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Pictures the test model reads as solid colours, written with Pillow (palette and grey
// included). name -> RGB the sidecar sees.
const std::map<std::string, std::array<int, 3>> kPictures = {
    {"red.png", {255, 0, 0}},
    {"rgba.png", {0, 200, 0}},
    {"palette.png", {0, 0, 255}},
    {"grey.png", {180, 180, 180}},
};
// Each file here must agree with its entry in kPictures. The RGBA picture has an alpha of 30 but
// is expected as plain (0, 200, 0), so transparency must not be blended into the colour; the grey
// value 180 is expected as 180 in all three channels.
constexpr const char* kPictureWriter = R"(
import sys
from PIL import Image
folder = sys.argv[1]
Image.new("RGB", (64, 48), (255, 0, 0)).save(f"{folder}/red.png")
Image.new("RGBA", (64, 48), (0, 200, 0, 30)).save(f"{folder}/rgba.png")
Image.new("RGB", (64, 48), (0, 0, 255)).convert("P", palette=Image.ADAPTIVE, colors=4).save(f"{folder}/palette.png")
Image.new("L", (64, 48), 180).save(f"{folder}/grey.png")
)";

// The fixture prepares folders, wheels and pictures, and the test drives the program as a separate
// process. It judges the outcome from outside: through the HTTP API, the program's log lines, the
// files in the data folder and the databases.
class SidecarAutoTaggerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_tagger_wheels(wheels.path());
    ASSERT_TRUE(platform::run_process("/usr/bin/python3", {"-c", kPictureWriter, pictures.path()}));
    // The folder also holds a video. It is listed with the pictures but must end up with no tags,
    // which makes five files in all.
    fs::copy_file(test::media_clip(test::Clip::H264At60), pictures.path() / "clip.mp4");
  }

  // The program and the pip it launches share this environment. With the index off and the wheel
  // folder as the only place to look, pip can install nothing but the test's wheels.
  test::EnvList env() {
    auto list = test::isolated_env(home.path(), data.path(), port);
    const char* path = std::getenv("PATH");
    list.emplace_back("PATH", std::string("/usr/bin:") + (path ? path : ""));
    list.emplace_back("PIP_NO_INDEX", "1");
    list.emplace_back("PIP_FIND_LINKS", wheels.path().string());
    list.emplace_back("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    list.emplace_back("VARNICA_ADDON_SYSTEM_PACKAGES", "1");
    // Only the path is fixed at launch. The test rewrites the file's content later, while the
    // program runs, to make a probe hang.
    list.emplace_back("FAKE_ORT_CONFIG", (home.path() / "no-cuda.json").string());
    list.emplace_back("VARNICA_TAG_GUARDIAN_WAIT_MS", "200");
    return list;
  }
  // A request that may wait for pip or a sidecar restart.
  std::pair<int, json> post(const std::string& target, const std::string& body) {
    services::HttpClient http;
    services::OutgoingRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.timeout = 600s;
    auto answer = http.send(r);
    // No answer at all becomes status 0, so a comparison with 200 fails in the usual way.
    if (!answer) return {0, json()};
    // A body that is not JSON gives a discarded value here instead of throwing.
    return {answer->head.status, json::parse(answer->body, nullptr, false)};
  }
  // Each picture's tag names, automatic and manual, from the image list.
  std::map<std::string, std::vector<std::string>> tags_by_file() {
    std::map<std::string, std::vector<std::string>> out;
    const json list = client.get("/api/images?per_page=100").json();
    for (const auto& image : list.value("images", json::array())) {
      std::vector<std::string> names;
      for (const auto& tag : image.value("tags", json::array())) {
        // A tag may be listed as an object with a name or as a bare string; both forms are
        // accepted.
        names.push_back(tag.is_object() ? tag.value("name", "") : tag.get<std::string>());
      }
      // Sorted here and in wait_for_tags, so the comparison does not depend on the order of the
      // tags in the answer.
      std::sort(names.begin(), names.end());
      out[image.value("original_filename", "")] = names;
    }
    return out;
  }
  // Waits until every picture shows the tags `expected` gives it.
  void wait_for_tags(test::ProgramRun& run,
                     const std::function<std::vector<std::string>(const std::string&)>& expected) {
    // The whole maps are compared, so a missing file, an unexpected file or one surplus tag keeps
    // the wait going.
    std::map<std::string, std::vector<std::string>> want;
    for (const auto& [name, rgb] : kPictures) {
      auto names = expected(name);
      std::sort(names.begin(), names.end());
      want[name] = names;
    }
    want["clip.mp4"] = {};
    std::map<std::string, std::vector<std::string>> seen;
    // 3000 rounds with pauses of 20 ms give at least 60 seconds, plus the time the requests take.
    for (int i = 0; i < 3000; ++i) {
      run.drain();
      seen = tags_by_file();
      if (seen == want) return;
      std::this_thread::sleep_for(20ms);
    }
    // After the timeout, only the log lines about tasks, tags or the add-on are added to the
    // failure. ADD_FAILURE does not end the test, so the steps after the wait still run.
    std::string log;
    for (const auto& line : run.lines()) {
      if (line.find("Task") != std::string::npos || line.find("Tag") != std::string::npos ||
          line.find("auto-tagger") != std::string::npos) {
        log += line + "\n";
      }
    }
    ADD_FAILURE() << "tags never matched: " << json(seen).dump() << " wanted " << json(want).dump()
                  << "\n"
                  << client.get("/api/images?per_page=1").body << "\n"
                  << log;
  }
  // A tag that is not listed counts as 0, so an expected 0 holds whether the tag's row is gone or
  // its count fell to zero. A listed tag without a count gives -1.
  std::int64_t post_count(const std::string& tag) {
    const json tags = client.get("/api/tags?per_page=100").json();
    for (const auto& t : tags.value("tags", json::array())) {
      if (t.value("name", "") == tag) return t.value("post_count", -1);
    }
    return 0;
  }
  // Counts pip launches by their log line. Call run.drain() first so that the latest output is
  // included; the test compares counts before and after a step.
  int pip_runs(const test::ProgramRun& run) {
    int n = 0;
    for (const auto& line : run.lines())
      n += line.find("[Addon] Installing deps via") != std::string::npos;
    return n;
  }

  test::TempDir home;
  test::TempDir data;
  test::TempDir wheels;
  test::TempDir pictures;
  const std::uint16_t port = test::free_loopback_port();
  test::HttpClient client{port};
};

// The stages build on each other: install, repair, start, tagging by the guardian, re-tagging
// under a higher threshold, then a stop during a hanging probe. Each one uses the environment, the
// tags or the ids the earlier ones left.
TEST_F(SidecarAutoTaggerProgram, InstallsOnTheCpuRuntimeTagsAWatchedFolderAndRetags) {
  std::ofstream(home.path() / "no-cuda.json") << "{}";
  test::write_tagger_model(data.path() / "models" / "tagger" / "vit-v3");
  test::ProgramRun run({"--headless"}, env());
  run.wait_for_listening(port);

  const auto installed = post("/api/addons/auto-tagger/install", "");
  ASSERT_EQ(installed.first, 200) << installed.second;
  const fs::path addon = addons::addon_dir(data.path(), "auto-tagger");
  std::ifstream in(addon / "dependency-deployment.json");
  const json record = json::parse(in);
  // The failed GPU probe does not fail the install. It ends on the CPU runtime and keeps the
  // reason as a warning, and the package list must show that the GPU package did not stay beside
  // the CPU one.
  EXPECT_EQ(record.at("runtime"), "cpu");
  EXPECT_EQ(record.at("warning"),
            "GPU runtime probe failed: ONNX Runtime GPU probe could not load "
            "CUDAExecutionProvider; restored the verified CPU inference runtime; use Repair to "
            "retry CUDA");
  EXPECT_EQ(record.at("probe").at("packages").at("onnxruntime"), "1.23.2");
  EXPECT_FALSE(record.at("probe").at("packages").contains("onnxruntime-gpu"));

  // A reinstall over a broken dependency record repairs the environment, not only the sources.
  run.drain();
  const int pip_installed = pip_runs(run);
  // A lone brace is not valid JSON, so the record exists but cannot be read.
  std::ofstream(addon / "dependency-deployment.json", std::ios::trunc) << "{";
  const auto reinstalled = post("/api/addons/auto-tagger/install", "");
  ASSERT_EQ(reinstalled.first, 200) << reinstalled.second;
  run.drain();
  // Another pip launch shows that the environment itself was worked on; a refresh of the sources
  // alone would leave the count unchanged.
  EXPECT_GT(pip_runs(run), pip_installed);
  std::ifstream repaired_in(addon / "dependency-deployment.json");
  EXPECT_EQ(json::parse(repaired_in, nullptr, false).value("runtime", ""), "cpu");

  run.drain();
  const int pip_before = pip_runs(run);
  ASSERT_EQ(post("/api/addons/auto-tagger/start", "").first, 200);
  run.drain();
  EXPECT_EQ(pip_runs(run), pip_before);  // the current record only needed its probe

  const auto added =
      post("/api/directories", json{{"path", pictures.path().string()}, {"auto_tag", true}}.dump());
  ASSERT_EQ(added.first, 200) << added.second;
  // Nothing but the tag guardian (its wait shortened) queues the folder's pictures.
  wait_for_tags(
      run, [](const std::string& name) { return test::expected_tagger_tags(kPictures.at(name)); });
  EXPECT_TRUE(std::any_of(run.lines().begin(), run.lines().end(), [](const std::string& line) {
    return line.find("[TagGuardian] Queued ") != std::string::npos;
  }));
  std::vector<std::int64_t> ids;
  const json images = client.get("/api/images?per_page=100").json();
  for (const auto& image : images.at("images")) ids.push_back(image.value("id", 0));
  // The four pictures and the clip. The batch re-tag below is given all five ids.
  ASSERT_EQ(ids.size(), kPictures.size() + 1);
  const json red = client.get("/api/images?tags=red_theme").json();
  std::vector<std::string> red_files;
  for (const auto& image : red.at("images"))
    red_files.push_back(image.value("original_filename", ""));
  std::sort(red_files.begin(), red_files.end());
  // Grey has 180 in its red channel and carries red_theme as well as the pure red picture; the
  // green and blue ones do not.
  EXPECT_EQ(red_files, (std::vector<std::string>{"grey.png", "red.png"}));
  const std::int64_t bright_before = post_count("bright");
  EXPECT_EQ(bright_before, 1);  // grey only

  // A manual tag on the grey picture, then the threshold raised and every picture re-tagged.
  const fs::path main_db = data.path() / "library.db";
  std::int64_t grey_id = 0;
  const json listed = client.get("/api/images?per_page=100").json();
  for (const auto& image : listed.at("images")) {
    if (image.value("original_filename", "") == "grey.png") grey_id = image.value("id", 0);
  }
  ASSERT_GT(grey_id, 0);
  std::vector<fs::path> directory_dbs;
  // The directory database's file name is not assumed: any .db file directly inside a folder named
  // directories counts. One folder is watched, so exactly one must turn up.
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (entry.path().extension() == ".db" && entry.path() != main_db &&
        entry.path().parent_path().filename() == "directories") {
      directory_dbs.push_back(entry.path());
    }
  }
  ASSERT_EQ(directory_dbs.size(), 1u);
  // Runs the sqlite3 tool on a database the program has open. The timeout makes it wait up to 10
  // seconds for a lock instead of failing at once, and the captured output carries the RETURNING
  // value.
  const auto sql = [](const fs::path& db, const std::string& statement) {
    platform::ProcessOptions o;
    o.stdout_mode = platform::OutputMode::Capture;
    auto r =
        platform::run_process("sqlite3", {"-cmd", ".timeout 10000", db.string(), statement}, o);
    EXPECT_TRUE(r && r->succeeded()) << statement;
    return r ? r->stdout_bytes : std::string();
  };
  // The row is written behind the program's back, so its post_count of 1 is set by hand to match
  // the single use inserted next.
  const std::string manual_id =
      sql(main_db,
          "INSERT INTO tags (name, category, post_count) VALUES ('hand_picked', 'general', 1) "
          "RETURNING id");
  // The tag's id comes from the main library, but its use is stored in the directory's database.
  // is_manual = 1 is what should let it survive the re-tag.
  sql(directory_dbs[0],
      "INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (" +
          std::to_string(grey_id) + ", " + manual_id + ", NULL, 1)");

  const auto changed = post("/api/settings/auto-tagger", R"({"general_threshold": 0.9})");
  ASSERT_EQ(changed.first, 200) << changed.second;
  EXPECT_EQ(changed.second.at("general_threshold"), 0.9);
  const auto queued = post("/api/images/batch/retag", json{{"image_ids", ids}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  // The clip is queued too, although it still ends without tags.
  EXPECT_EQ(queued.second.value("queued", 0), 5) << queued.second << json(ids);
  // The same model output is expected, cut at 0.9 instead of the default, with the manual tag
  // added for grey alone.
  wait_for_tags(run, [](const std::string& name) {
    auto names = test::expected_tagger_tags(kPictures.at(name), 0.9);
    if (name == "grey.png") names.push_back("hand_picked");
    return names;
  });
  // The re-tag must also correct the counts: bright falls from 1 to 0 as grey loses it, while
  // hand_picked keeps its 1.
  EXPECT_EQ(post_count("bright"), 0);
  EXPECT_EQ(post_count("hand_picked"), 1);

  // A stop while the CUDA diagnostic's probe hangs (with a helper of its own) ends them too.
  const fs::path helper_file = home.path() / "helper.pid";
  std::ofstream(home.path() / "no-cuda.json", std::ios::trunc)
      << json{{"hang", true}, {"hang_pid_file", helper_file.string()}}.dump();
  // The request blocks for as long as the probe hangs, so it gets its own thread and leaves this
  // one free to send the stop.
  std::thread diagnostic(
      [this] { (void)post("/api/addons/auto-tagger/api/runtime-diagnostic", ""); });
  std::string helper_text;
  // The helper's pid appears only once the probe is really running. The file is reopened each
  // round, for at least 60 seconds if it stays empty.
  for (int i = 0; i < 3000 && helper_text.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(helper_file);
    std::getline(in, helper_text);
  }
  ASSERT_FALSE(helper_text.empty()) << "the diagnostic's probe never started";
  const fs::path group_file = addon / "runtime-diagnostic.pid";
  int probe = 0;
  // Read before the stop, because the stop is expected to remove this file.
  std::ifstream(group_file) >> probe;
  ASSERT_GT(probe, 0);
  EXPECT_EQ(post("/api/addons/auto-tagger/stop", "").first, 200);
  // The join returns once the diagnostic's request does, which the stop should bring about by
  // ending the probe.
  diagnostic.join();
  // Gone, or a zombie waiting for whoever adopted it.
  const auto alive = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or brackets, so the
    // last closing one is sought. In "123 (python3) S 1" the state S is two characters after it. A
    // process that is gone has no file, which leaves an empty text and counts as ended.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
  };
  // Both the probe and the helper it started must end; each gets up to 500 pauses of 20 ms, about
  // 10 seconds.
  for (const int pid : {probe, std::stoi(helper_text)}) {
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = !alive(pid);
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "process " << pid << " outlived the stop";
  }
  EXPECT_FALSE(fs::exists(group_file));

  run.send_signal(SIGTERM);
  // After the interrupted diagnostic the program must still shut down in order, with exit code 0.
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace
}  // namespace varnica
