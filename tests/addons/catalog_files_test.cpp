/*
 * Checks the add-on catalog, the files an add-on keeps under the data folder, the Python version
 * check, the splitting of sidecar output into lines, and the running of helper commands. The file
 * tests work in a fresh temporary folder and build the layout step by step, so the order of writes
 * and checks within a test matters. The process tests start real /bin/sh commands and read /proc,
 * so they need Linux. No state passes from one test to another.
 */
#include "addons/catalog.hpp"
#include "addons/files.hpp"
#include "addons/sidecar.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include <signal.h>

namespace varnica::addons {
namespace {

using namespace std::chrono_literals;

TEST(AddonCatalog, EightEntriesFoundByTheirExactId) {
  // Whole vectors are compared, so the catalog's order is fixed here as well as its content.
  std::vector<std::string> ids;
  for (const auto& e : addon_catalog()) ids.push_back(e.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"auto-tagger", "age-detector", "whisper-subtitles", "cast",
                                      "svp", "lada", "curation-game", "wd14-sidecar"}));
  for (const auto& e : addon_catalog()) {
    // A port and a package list go with exactly the sidecars installed into a Python venv. Both
    // checks compare with the flag, so an entry of another kind that gains a port fails too.
    const bool python =
        e.runtime == AddonRuntime::Sidecar && e.installation == AddonInstallation::PythonVenv;
    EXPECT_EQ(e.port.has_value(), python) << e.id;
    EXPECT_EQ(e.python_packages.empty(), !python) << e.id;
  }
  ASSERT_NE(find_catalog_entry("auto-tagger"), nullptr);
  EXPECT_EQ(find_catalog_entry("auto-tagger")->port, 18001);
  // The lookup neither folds case nor trims: a capital letter or a trailing space gives null.
  EXPECT_EQ(find_catalog_entry("Auto-Tagger"), nullptr);
  EXPECT_EQ(find_catalog_entry("auto-tagger "), nullptr);
  // A failure becomes an object that carries its message, while a plain state becomes a bare
  // string.
  EXPECT_EQ(status_json(AddonStatus::failed("boom")), nlohmann::json({{"error", "boom"}}));
  EXPECT_EQ(status_json(AddonStatus::of(AddonStatus::State::NotInstalled)), "not_installed");
}

TEST(AddonFiles, DependencyListsAndSources) {
  EXPECT_EQ(
      addon_dependency_list("auto-tagger", find_catalog_entry("auto-tagger")->python_packages),
      (std::vector<std::string>{"uvicorn[standard]", "fastapi", "numpy", "Pillow",
                                "huggingface-hub==1.18.0", "onnxruntime-gpu[cuda,cudnn]==1.23.2",
                                "nvidia-cudnn-cu12==9.24.0.43"}));
  const auto age =
      addon_dependency_list("age-detector", find_catalog_entry("age-detector")->python_packages);
  EXPECT_EQ(age.size(), 11u);
  // This compares whole elements, so an entry such as onnxruntime-gpu with extras would not
  // satisfy it.
  EXPECT_NE(std::find(age.begin(), age.end(), "onnxruntime"), age.end());
  // An unknown id such as "nope" gives an empty list, just like a catalog entry that has no
  // sources.
  for (const char* id : {"lada", "curation-game", "wd14-sidecar", "nope"}) {
    EXPECT_TRUE(addon_sources(id).empty()) << id;
  }
  std::vector<std::string> names;
  for (const auto& [name, text] : addon_sources("svp")) names.push_back(name);
  // The order counts: app.py has to come first, because the checks below read the app's text from
  // element 0.
  EXPECT_EQ(names, (std::vector<std::string>{"app.py", "session_protocol.py",
                                             "processing_session.py", "session_api.py",
                                             "manager_graph.py", "fmp4_stream.py",
                                             "fmp4_processor.py", "components.py",
                                             "sidecar_guard.py"}));
  EXPECT_NE(addon_sources("svp")[0].second.find("FastAPI(title=\"SVP Sidecar\")"),
            std::string::npos);
  for (const char* id : {"age-detector", "whisper-subtitles", "cast", "svp"}) {
    EXPECT_NE(addon_sources(id)[0].second.find("guard(app)"), std::string::npos) << id;
  }
}

// What counts as installed differs by add-on: for whisper-subtitles something at the venv path,
// for curation-game the marker file whatever it holds, for lada a deployment.json that can be
// read.
TEST(AddonFiles, InstalledTestAndStateFile) {
  test::TempDir data;
  const auto& whisper = *find_catalog_entry("whisper-subtitles");
  const auto& game = *find_catalog_entry("curation-game");
  const auto& lada = *find_catalog_entry("lada");
  EXPECT_FALSE(is_addon_installed(data.path(), whisper));
  fs::create_directories(addon_dir(data.path(), "whisper-subtitles"));
  std::ofstream(addon_venv_dir(data.path(), "whisper-subtitles")) << "";  // a plain file counts
  EXPECT_TRUE(is_addon_installed(data.path(), whisper));
  fs::create_directories(addon_dir(data.path(), "curation-game"));
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next check looks for it.
  std::ofstream(installed_marker_path(data.path(), "curation-game")) << "not json";
  EXPECT_TRUE(is_addon_installed(data.path(), game));
  fs::create_directories(addon_dir(data.path(), "lada"));
  // Unlike the marker above, a deployment file that exists but does not parse leaves the add-on
  // not installed.
  std::ofstream(addon_dir(data.path(), "lada") / "deployment.json") << "{broken";
  EXPECT_FALSE(is_addon_installed(data.path(), lada));

  // Without a state file the answer is nullopt, so a caller can tell "never set" from a stored
  // false.
  EXPECT_EQ(read_addon_enabled(data.path(), "whisper-subtitles"), std::nullopt);
  write_addon_state(data.path(), "whisper-subtitles", true);
  // The exact bytes are fixed: an indent of two spaces and no newline at the end.
  EXPECT_EQ(data.read("addons/whisper-subtitles/state.json"), "{\n  \"enabled\": true\n}");
  write_addon_state(data.path(), "whisper-subtitles", false);
  EXPECT_EQ(read_addon_enabled(data.path(), "whisper-subtitles"), false);
  write_addon_state(data.path(), "cast", true);  // no folder: logged, nothing written
  EXPECT_FALSE(fs::exists(addon_state_path(data.path(), "cast")));
}

TEST(AddonFiles, PythonVersionCheck) {
  struct Case {
    std::string output;
    std::string error;  // empty: accepted
  };
  // Only major and minor decide, compared as numbers: 3.9 is below 3.10 although it sorts after it
  // as text, and 3.13.0rc1 passes as 3.13. A missing patch number is fine, a missing minor is not.
  // Python 2 is reported as unparsable, not as out of range. Messages quote the output without its
  // final newline.
  const std::vector<Case> cases = {
      {"Python 3.11.9\n", ""},
      {"Python 3.12\n", ""},
      {"Python 3.13.0rc1", ""},
      {"Python 3.9.18\n",
       "Auto Tagger requires Python 3.10 through 3.13, but py reports Python 3.9.18"},
      {"Python 3.14.0",
       "Auto Tagger requires Python 3.10 through 3.13, but py reports Python 3.14.0"},
      {"Python 2.7.18\n", "Could not parse Python version from \"Python 2.7.18\""},
      {"Python 3", "Could not parse Python version from \"Python 3\""},
      {"Python 3.x", "Could not parse Python version from \"Python 3.x\""},
      {"", "Could not parse Python version from \"\""},
  };
  for (const auto& c : cases) {
    const auto r = check_python_version_text("py", c.output);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.output;
  }
  // The version on standard error only, as older interpreters print it.
  test::TempDir dir;
  const auto fake = dir / "python";
  std::ofstream(fake) << "#!/bin/sh\necho 'Python 3.12.1' >&2\n";
  // The script must be executable to be started, and its stream is already closed, since Linux
  // refuses to run a file that is open for writing.
  fs::permissions(fake, fs::perms::owner_all);
  EXPECT_TRUE(check_tagger_python_version(fake));
}

TEST(SidecarOutput, LinesArePiecesOfAtMost64KiB) {
  struct Case {
    std::string input;
    std::vector<std::size_t> sizes;  // of the lines logged
  };
  // 70000 characters give one full piece of 65536 and a rest of 4464. A line of exactly 65536
  // gives one piece, with no empty one for its newline, yet a lone newline does count as an empty
  // line.
  const std::vector<Case> cases = {
      {std::string(70000, 'x') + "\n", {65536, 4464}},
      {std::string(65536, 'x') + "\n", {65536}},
      {"\n", {0}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    SidecarLineSplitter split([&](std::string_view line) { sizes.push_back(line.size()); });
    split.feed(c.input);
    split.finish();
    EXPECT_EQ(sizes, c.sizes);
  }
  std::vector<std::string> lines;
  SidecarLineSplitter split([&](std::string_view line) { lines.emplace_back(line); });
  // The line end is spread over two feeds, and both carriage returns before the newline are
  // dropped. The "b" has no newline and must still come out by the time finish() returns.
  split.feed("a\r\r");
  split.feed("\nb");
  split.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

TEST(ManagedCommand, KeepsACappedStartOfLargeOutput) {
  // The command writes 1 MiB, far more than a pipe holds, against a cap of 1000 bytes. A reader
  // that stopped at the cap with the pipe still open would block tr until the 60 s limit. The
  // error text arrives whole, so output over the cap does not use up its share.
  ManagedCommandSpec spec{"/bin/sh",
                          {"-c", "head -c 1048576 /dev/zero | tr '\\0' b; echo err >&2"},
                          fs::temp_directory_path(),
                          60s,
                          1000};
  const auto r = run_managed_command(spec);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->stdout_text, std::string(1000, 'b'));
  EXPECT_EQ(r->stderr_text, "err\n");
}

TEST(ManagedCommand, TimeOutLeavesNoProcessBehind) {
  test::TempDir dir;
  // The shell starts sleep in the background, so it is a grandchild of the test, and killing only
  // the shell would leave it running. Its process id goes to a file in the command's working
  // folder.
  ManagedCommandSpec spec{
      "/bin/sh", {"-c", "sleep 30 & echo $! > pid; wait"}, dir.path(), 300ms, 100};
  const auto r = run_managed_command(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "managed command timed out after 0.3 seconds");
  const int grandchild = std::stoi(dir.read("pid"));
  bool gone = false;
  // The process may take a moment to vanish, so this polls up to 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    // The third field of the stat file is the state. An unreadable file means the process is gone;
    // Z means it has ended and only waits to be reaped.
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  ManagedCommandSpec missing{"/no/such/helper", {}, dir.path(), 1s, 10};
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // system's own wording open.
  EXPECT_EQ(run_managed_command(missing).error().rfind("failed to spawn managed command: ", 0), 0u);
}

}  // namespace
}  // namespace varnica::addons
