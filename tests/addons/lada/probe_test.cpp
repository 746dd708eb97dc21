/*
 * Runs the LADA runtime probe for real, with small shell scripts as the runtime. The fixture
 * installs a script in a temporary folder, starts the probe there and reads back the
 * readiness.json it records, so a test can hold the returned readiness against the stored one. The
 * cases go through good and bad output, exit codes, the deadline, processes left behind and
 * failures before the run; the last test writes records directly, without a probe.
 */
#include "addons/lada/probe.hpp"

#include "support/lada_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = LadaReadinessStatus;

// The order of the members matters: folder is built from dir, so dir has to be declared first.
struct ProbeFixture : ::testing::Test {
  test::TempDir dir;
  fs::path folder = dir / "lada";

  // Writes the script as the runtime before it runs the probe, so a test can call this repeatedly
  // with new scripts in one folder. The 60 s default leaves slow machines room; only the deadline
  // test passes a shorter time.
  LadaReadiness probe(const std::string& script, std::chrono::milliseconds timeout = 60s,
                      LadaBackendPreference preference = LadaBackendPreference::Auto) {
    test::write_lada_runtime(folder, script);
    return run_lada_runtime_probe({timeout, folder, test::lada_test_deployment(folder), preference,
                                   test::lada_test_pins(),
                                   [] { return AcceleratorObservation{}; }});
  }

  // A missing or broken record makes the parse throw, which gtest reports as a failure of the
  // calling test.
  Json stored() const {
    std::ifstream in(folder / "readiness.json");
    return Json::parse(in);
  }

  // Names whatever is in the folder besides the record, the runtime and the args file one script
  // writes. A probe.json or a temporary file still there after the run would show up here.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
      const auto name = e.path().filename().string();
      if (name != "readiness.json" && name != "runtime" && name != "args") names.push_back(name);
    }
    return names;
  }
};

// The script opens readiness.json by a relative name, so it also needs the add-on folder as its
// working directory. Without the probing record it exits with 9 before printing a report, and the
// run could not be ready.
TEST_F(ProbeFixture, ReadyRunRecordsBeforeAndAfter) {
  // The runtime sees the record of the run in progress, and its own arguments.
  const auto r = probe(
      "grep -q '\"status\": \"probing\"' readiness.json || exit 9\n"
      "printf '%s\\n' \"$@\" > args\n" +
          test::lada_printing_script(test::lada_ready_report("cuda")),
      60s, LadaBackendPreference::Cuda);
  ASSERT_EQ(r.status, S::Ready) << r.reason.value_or("");
  EXPECT_EQ(r.active_backend, LadaBackend::Cuda);
  EXPECT_EQ(stored(), Json(readiness_file_json(r)));
  std::ifstream args(folder / "args");
  std::string all((std::istreambuf_iterator<char>(args)), {});
  // printf repeats its format for each argument, so every argument gets its own line and a split
  // or merged one would change the text.
  EXPECT_EQ(all, "probe\n--config\n" + (folder / "probe.json").string() + "\n--backend\ncuda\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProbeFixture, OutputAndExitVariants) {
  // The scripts put this report between single quotes, so it must contain none itself.
  const std::string report = test::lada_ready_report().dump();
  struct Case {
    const char* name;
    std::string script;
    S status;
    std::string reason;  // a prefix of the reason
  } cases[] = {
      {"blank lines around", "printf '\\n\\n%s\\n\\n' '" + report + "'", S::Ready, ""},
      {"a log line after", "printf '%s\\nlog line\\n' '" + report + "'", S::RuntimeFailure,
       "LADA runtime probe failed with exit code 0: invalid probe response: "},
      // A report of 70,000 bytes (white space inside it) is cut and so invalid.
      {"70,000 bytes",
       "printf '%s' '" + report.substr(0, report.size() - 1) +
           "'; head -c 70000 /dev/zero | tr '\\0' ' '; echo '}'",
       S::RuntimeFailure, "LADA runtime probe failed with exit code 0: invalid probe response: "},
      {"nothing at all", "exit 0", S::RuntimeFailure,
       "LADA runtime probe failed with exit code 0: invalid probe response: "},
      {"a stderr word", "echo ' word ' >&2; exit 3", S::RuntimeFailure,
       "LADA runtime probe failed with exit code 3: word"},
      {"ready but exit 1", "printf '%s' '" + report + "'; exit 1", S::RuntimeFailure,
       "LADA runtime probe reported ready but exited with status 1"},
      {"killed by a signal", "kill -9 $$", S::RuntimeFailure,
       "LADA runtime probe failed: invalid probe response: "},
  };
  // All cases share one folder, so the stored status also shows that a run replaces the record of
  // the run before.
  for (const auto& c : cases) {
    const auto r = probe(c.script);
    EXPECT_EQ(r.status, c.status) << c.name;
    // rfind with position 0 tests only the start of the text, and an empty prefix matches any
    // reason.
    EXPECT_EQ(r.reason.value_or("").rfind(c.reason, 0), 0u) << c.name << ": " << *r.reason;
    EXPECT_EQ(stored()["status"], readiness_status_text(c.status)) << c.name;
  }
  // The prefix check above would let trailing white space through; full equality shows that both
  // ends of the word are trimmed.
  const auto exact = probe("echo ' word ' >&2; exit 3");
  EXPECT_EQ(exact.reason, "LADA runtime probe failed with exit code 3: word");
  // Of the 600 characters on stderr, 512 are kept and an ellipsis marks the cut.
  const auto long_error = probe("head -c 600 /dev/zero | tr '\\0' e >&2; exit 2");
  EXPECT_EQ(long_error.reason,
            "LADA runtime probe failed with exit code 2: " + std::string(512, 'e') + "\u2026");
}

TEST_F(ProbeFixture, DeadlineAndLeftDescendants) {
  const auto timed_out = probe("sleep 30", 300ms);
  EXPECT_EQ(timed_out.status, S::RuntimeFailure);
  EXPECT_EQ(timed_out.reason, "LADA runtime probe timed out after 0.3 seconds");

  // A descendant that outlives the runtime, holding its output open, is ended with it.
  const auto r = probe("sleep 120 & echo $! > grandchild\n" +
                       test::lada_printing_script(test::lada_ready_report()));
  // The background sleep inherits the script's output and lasts 120 s, longer than the 60 s
  // timeout. A probe that merely waited for the end of the output would time out instead of being
  // ready.
  EXPECT_EQ(r.status, S::Ready) << r.reason.value_or("");
  std::ifstream in(folder / "grandchild");
  int pid = 0;
  ASSERT_TRUE(in >> pid);
  // Killed, it is gone or a zombie until whoever inherited it reaps it; the signal lands
  // a moment after the kill, so the test waits for that state (bounded).
  const auto ended = [pid] {
    // Once the process is gone the file cannot be opened, and the text stays empty.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself contain one, so the last one counts.
    // In "4242 (sleep) Z 1" it is at index 11 and the state letter at 13.
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
  };
  // At most 1000 waits of 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended());
}

TEST_F(ProbeFixture, SpawnAndRecordFailures) {
  // The folder exists but holds no runtime, so this run gets as far as the spawn and fails there.
  fs::create_directories(folder);
  const auto missing = run_lada_runtime_probe({60s, folder, test::lada_test_deployment(folder),
                                               LadaBackendPreference::Auto, test::lada_test_pins(),
                                               [] { return AcceleratorObservation{}; }});
  EXPECT_EQ(missing.status, S::RuntimeFailure);
  EXPECT_EQ(missing.reason.value_or("").rfind("failed to spawn managed command: ", 0), 0u)
      << *missing.reason;

  // A folder that cannot be made (its parent is a regular file) stops the probe before the
  // run, whoever runs the test.
  const fs::path blocked = dir.write("file", "x") / "lada";
  const auto refused = run_lada_runtime_probe({60s, blocked, test::lada_test_deployment(blocked),
                                               LadaBackendPreference::Xpu, test::lada_test_pins(),
                                               [] { return AcceleratorObservation{}; }});
  EXPECT_EQ(refused.status, S::RuntimeFailure);
  // The preference asked for is kept in the result even when nothing was run.
  EXPECT_EQ(refused.configured_backend, LadaBackendPreference::Xpu);
  EXPECT_EQ(refused.reason.value_or("").rfind("Failed to create LADA state directory: ", 0), 0u);
}

TEST_F(ProbeFixture, PersistingReplacesTheFileAndLeavesNoTemporary) {
  // Neither a nor b exists yet, so the first write has to create both levels.
  const fs::path fresh = dir / "a" / "b";
  auto r = LadaReadiness::of(S::Probing, "one", LadaBackendPreference::Auto);
  ASSERT_TRUE(persist_lada_readiness(fresh, r));
  r.reason = "two";
  ASSERT_TRUE(persist_lada_readiness(fresh, r));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fresh)) names.push_back(e.path().filename());
  // Equality with a one-name list fails on a leftover temporary file as well as on a missing
  // record.
  EXPECT_EQ(names, std::vector<std::string>{"readiness.json"});
  std::ifstream in(fresh / "readiness.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, *pretty_json(readiness_file_json(r)));
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace varnica::addons::lada
