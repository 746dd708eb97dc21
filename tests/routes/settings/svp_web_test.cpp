// Web videos for SVP playback through the real server: a scripted stand-in yt-dlp on PATH
// (it logs its arguments and writes what the real one would), the real yt-dlp once against a
// loopback server, and a stand-in SVP sidecar that receives the finished file's play.
#include "playback/svp_web.hpp"
#include "app/state.hpp"
#include "routes/settings/svp.hpp"
#include "support/app_test_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_fixture.hpp"
#include "support/media_clips.hpp"
#include "support/running_addon.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace varnica::routes::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Answers as yt-dlp 2023 does for the URLs the tests use; every run appends its arguments
// (one JSON list per line) to $YTDLP_LOG.
constexpr const char* kYtDlpStandIn = R"(#!/usr/bin/python3
import json, os, sys, time
args = sys.argv[1:]
with open(os.environ["YTDLP_LOG"], "a") as log:
    log.write(json.dumps(args) + "\n")
if args == ["--version"]:
    print("2023.03.04")
    sys.exit(0)
url = args[args.index("--") + 1]
if "--dump-json" in args:
    if "drm" in url:
        sys.stderr.write("ERROR: [generic] This video is DRM protected\n")
        sys.exit(1)
    if "broken" in url:
        sys.stderr.write("  ERROR: Unsupported URL: x  \n")
        sys.exit(1)
    print(json.dumps({"title": "Clip", "live_status": "is_live"}))
    sys.exit(0)
if "fail" in url:
    print("[download]  10.0% of 1.00MiB")
    sys.exit(3)
if "wait" in url:
    while not os.path.exists(os.environ["YTDLP_RELEASE"]):
        time.sleep(0.02)
target = args[args.index("-o") + 1].replace("%(title)s", "Clip").replace("%(id)s", "x1")
target = target.replace("%(ext)s", "mp4")
with open(target, "wb") as f:
    f.write(b"video bytes")
if "quiet" not in url:
    print("[download] Destination: " + target)
    print("[download]  42.5% of ~ 10.00MiB at 1.00MiB/s ETA 00:05")
    print("[download] 100% of 10.00MiB in 00:00:01")
)";

std::string path_before(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  return dir.string() + ":" + (path ? path : "");
}

class SvpWeb : public ::testing::Test {
 protected:
  // options() runs while server_ is being initialised, when the members declared above it,
  // sidecar_ among them, already exist.
  SvpWeb() : server_(options()) {}

  // Static because it runs inside the initialiser of path_, when bin_ is the one member it can
  // count on. The mode 0755 is needed for the script to be started as a program.
  static fs::path stand_in_dir(const test::TempDir& bin) {
    test::write_file(bin.path() / "yt-dlp", kYtDlpStandIn);
    ::chmod((bin.path() / "yt-dlp").c_str(), 0755);
    return bin.path();
  }
  test::AppTestServer::Options options() {
    auto o = test::AppTestServer::with_peer_header();
    // The add-on is registered under the name "svp" with the port of sidecar_, which is how a
    // finished download's play reaches the fixture. The lambda keeps this, so the fixture has to
    // outlive its use.
    o.configure = [this](app::AppState& state) {
      state.addons = test::manager_with_running_addon(state.data_dir(), "svp", sidecar_.port());
    };
    return o;
  }

  // Doesn't look at the HTTP status. An unknown id gives a body with "detail" and no "status", so
  // a caller's at("status") throws rather than passing unnoticed.
  json status_of(const std::string& id) {
    return server_.client().get("/api/settings/svp/web/status/" + id).json();
  }
  // The record once it has left "downloading" (fails the test after 60 s).
  json finished(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json s = status_of(id);
      // Queued counts as unfinished too, so a record can be followed from queued through
      // downloading to its end.
      if (s.at("status") != "downloading" && s.at("status") != "queued") return s;
      if (std::chrono::steady_clock::now() > until) {
        // ADD_FAILURE marks the test as failed but doesn't leave it, so the last record is
        // returned and the caller's own checks still run on it.
        ADD_FAILURE() << "download " << id << " still running: " << s.dump();
        return s;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Needs a free download slot, since a queued answer fails the expectation; play_any is the one
  // for bursts. EXPECT is used because ASSERT can't be used in a function that returns a value.
  std::string play(const json& body) {
    const auto r = server_.client().post("/api/settings/svp/web/play", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("status"), "downloading");
    return r.json().at("download_id").get<std::string>();
  }
  // A play answered with the status it has: "downloading" or "queued".
  std::pair<std::string, std::string> play_any(const json& body) {
    const auto r = server_.client().post("/api/settings/svp/web/play", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return {r.json().at("download_id"), r.json().at("status")};
  }
  std::vector<json> runs() const {
    std::vector<json> out;
    std::istringstream lines(test::read_file(log_.path() / "runs"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  // Filters by the exact target, so other requests the server may send to the sidecar don't
  // disturb the count.
  std::vector<test::RecordedRequest> sidecar_plays() const {
    std::vector<test::RecordedRequest> plays;
    for (const auto& r : sidecar_.requests()) {
      if (r.target == "/svp/play") plays.push_back(r);
    }
    return plays;
  }
  fs::path downloads() const { return server_.data_dir() / "web_downloads"; }

  test::TempDir bin_;
  test::TempDir log_;
  // Writing the script is part of this initialiser, so the file is executable before PATH names
  // its folder. bin_ has to stay declared above it.
  test::ScopedEnv path_{"PATH", path_before(stand_in_dir(bin_))};
  // The script reads this variable on each run, before it looks at its arguments, and would stop
  // with a KeyError if it were unset.
  test::ScopedEnv log_env_{"YTDLP_LOG", (log_.path() / "runs").string()};
  // Just names the file. While it doesn't exist, a script started with a "wait" URL keeps looping,
  // so a test holds its downloads until it creates the file.
  test::ScopedEnv release_env_{"YTDLP_RELEASE", (log_.path() / "release").string()};
  test::FakeUpstream sidecar_{[](const test::RecordedRequest&) {
    return test::FakeUpstream::response(200, R"({"success":true})");
  }};
  // Has to stay the last member, because its construction reads sidecar_ and its downloads use the
  // environment set above.
  test::AppTestServer server_;
};

TEST_F(SvpWeb, PlayDownloadsTheUrlAsGivenAndHandsTheFileToTheSidecar) {
  const std::string id = play({{"url", "-https://video.test/watch?v=1"}, {"quality", "4k"}});
  EXPECT_EQ(id.size(), 36u);
  const json done = finished(id);
  const std::string file = (downloads() / "Clip-x1.mp4").string();
  // Compares the whole object, so an added or missing key fails as well. The script prints 42.5
  // and then 100 percent, and the last figure is what stays.
  EXPECT_EQ(done, json({{"download_id", id},
                        {"error", nullptr},
                        {"filename", file},
                        {"progress", 100.0},
                        {"status", "ready"}}));
  EXPECT_EQ(test::read_file(file), "video bytes");
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], json::array({"--version"}));
  // The order is part of the check. "4k" becomes a height limit of 2160 in the first two choices,
  // with plain best as the last resort, and "--" comes directly before the URL.
  EXPECT_EQ(all[1],
            json::array({"--no-playlist", "--newline", "--progress", "--socket-timeout", "30", "-f",
                         "bestvideo[height<=2160]+bestaudio/best[height<=2160]/best",
                         "--merge-output-format", "mp4", "-o",
                         (downloads() / "%(title)s-%(id)s.%(ext)s").string(), "--",
                         "-https://video.test/watch?v=1"}));
  // The sidecar's play comes after "ready" is set, so wait for it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Ends at the first play seen or after 30 s, so a play that never comes shows up in the
  // assertion below instead of hanging the test.
  while (sidecar_plays().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  const auto plays = sidecar_plays();
  ASSERT_EQ(plays.size(), 1u) << "the sidecar's play was never asked";
  EXPECT_EQ(json::parse(plays[0].body), json({{"file_path", file}}));
  EXPECT_EQ(plays[0].header("x-varnica-sidecar-token"), test::kSidecarToken);
}

TEST_F(SvpWeb, FailuresQuietRunsAndUnknownIdsAreReportedThroughTheStatus) {
  // The script prints 10.0% and exits with 3 before it writes a file. The record keeps that exit
  // code in its error and 10.0 as its last progress.
  const json failed = finished(play({{"url", "https://video.test/fail"}}));
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(failed.at("error"), "yt-dlp exited with status: 3");
  EXPECT_EQ(failed.at("progress"), 10.0);
  // Index 6 is the value after "-f": three flags, then "--socket-timeout", "30" and "-f" fill 0 to
  // 5. No quality was sent, so this pins the default limit of 720.
  EXPECT_EQ(runs().back().at(6), "bestvideo[height<=720]+bestaudio/best[height<=720]/best");

  // Output that names no file: the newest file of the folder written by this download.
  const json quiet = finished(play({{"url", "https://video.test/quiet"}, {"quality", "best"}}));
  EXPECT_EQ(quiet.at("status"), "ready");
  EXPECT_EQ(quiet.at("filename"), (downloads() / "Clip-x1.mp4").string());
  // "best" drops the height limit altogether instead of using a large one.
  EXPECT_EQ(runs().back().at(6), "bestvideo+bestaudio/best");

  auto c = server_.client();
  const auto unknown = c.get("/api/settings/svp/web/status/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json().at("detail"), "Download 'nope' not found");
  // A blank URL is well formed but refused with 400, whereas the body below without a url fails as
  // malformed with 422.
  const auto blank = c.post("/api/settings/svp/web/play", R"({"url":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json().at("detail"), "URL cannot be empty");
  EXPECT_EQ(c.post("/api/settings/svp/web/play", R"({"quality":"720p"})").status, 422);
}

// A burst of downloads waits its turn on threads of its own: two run, the rest are queued,
// and every other request is still served. Once every record is taken by an unfinished one,
// the refusal says how many run and how many wait.
TEST_F(SvpWeb, ABurstOfDownloadsRunsTwoAtOnceAndLeavesTheServerFree) {
  std::vector<std::pair<std::string, std::string>> asked;
  for (std::size_t i = 0; i < playback::kMaxWebDownloads; ++i) {
    // No "wait" download can end before the release file exists, so the records pile up and the
    // counts checked below are exact.
    asked.push_back(play_any({{"url", "https://video.test/wait"}}));
  }
  EXPECT_EQ(asked[0].second, "downloading");
  EXPECT_EQ(asked[1].second, "downloading");
  for (std::size_t i = 2; i < asked.size(); ++i) EXPECT_EQ(asked[i].second, "queued") << i;
  // An unrelated route has to answer while the downloads are still held, which would fail if
  // waiting downloads used up the threads that serve requests.
  EXPECT_EQ(server_.client().get("/api/settings/svp").status, 200);
  EXPECT_EQ(status_of(asked[31].first).at("status"), "queued");
  const auto full = server_.client().post("/api/settings/svp/web/play",
                                          json({{"url", "https://video.test/wait"}}).dump());
  EXPECT_EQ(full.status, 503);
  // The two figures add up to 256 records, all of them unfinished, so there is none to reuse for
  // another play.
  EXPECT_EQ(full.json().at("detail"),
            "2 web downloads are running and 254 are queued; wait for one to finish");
  // Creating the file lets the running scripts go on, and those started later pass the wait at
  // once.
  test::write_file(log_.path() / "release", "");
  // The 60 s limit in finished() starts anew for each id. The downloads all write the same
  // Clip-x1.mp4, so the check is on the status.
  for (const auto& [id, status] : asked) EXPECT_EQ(finished(id).at("status"), "ready");
}

TEST_F(SvpWeb, TheStopEndsRunningDownloadsAndFailsQueuedOnes) {
  std::vector<std::string> ids;
  // One more than the two slots, so the third is still queued when the stop comes.
  for (int i = 0; i < 3; ++i) ids.push_back(play_any({{"url", "https://video.test/wait"}}).first);
  // Both slots taken before the stop, so it meets running children.
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Three logged runs stand for one --version, as in the first test, and the two downloads holding
  // the slots. The queued one has started no script and logs nothing.
  while (runs().size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // The release file is never written in this test, so the downloads can't finish by themselves
  // and their end has to come from this call.
  server_.state().web_download_runner->stop();
  for (const auto& id : ids) {
    const json ended = finished(id);
    EXPECT_EQ(ended.at("status"), "failed");
    EXPECT_EQ(ended.at("error"), "Download stopped");
  }
  // The runner stays closed after the stop: a new play is refused with 503 rather than queued.
  const auto refused = server_.client().post("/api/settings/svp/web/play",
                                             json({{"url", "https://video.test/a"}}).dump());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json().at("detail"), "Web downloads are stopping with the program");
}

TEST_F(SvpWeb, DrmCheckGivesTheFactsOrTheDrmFormAndOnlyTheHostMayRunYtDlp) {
  auto c = server_.client();
  // The URL is sent percent-encoded, and the logged arguments below show that it reaches yt-dlp
  // decoded.
  const auto facts = c.get("/api/settings/svp/web/drm-check?url=https%3A%2F%2Fvideo.test%2Fa");
  ASSERT_EQ(facts.status, 200) << facts.body;
  EXPECT_EQ(facts.json(), json({{"drm", false}, {"live", true}, {"title", "Clip"}}));
  EXPECT_EQ(runs().back(),
            json::array({"--dump-json", "--no-playlist", "--", "https://video.test/a"}));
  // The script exits with 1 here and for the broken URL alike. The error text is what turns this
  // one into a DRM answer and the other into a 500.
  const auto drm = c.get("/api/settings/svp/web/drm-check?url=https://video.test/drm");
  EXPECT_EQ(drm.json(), json({{"drm", true},
                              {"error", "ERROR: [generic] This video is DRM protected"},
                              {"live", false},
                              {"title", nullptr}}));
  const auto broken = c.get("/api/settings/svp/web/drm-check?url=https://video.test/broken");
  EXPECT_EQ(broken.status, 500);
  // The script surrounds this message with spaces and a line break, so the expected detail also
  // shows that the text is trimmed.
  EXPECT_EQ(broken.json().at("detail"), "yt-dlp failed: ERROR: Unsupported URL: x");
  EXPECT_EQ(c.get("/api/settings/svp/web/drm-check?url=%20").json().at("detail"),
            "URL cannot be empty");
  EXPECT_EQ(c.get("/api/settings/svp/web/drm-check").status, 400);

  // The test's requests come from the same machine, so this header gives the server a LAN address
  // to judge instead.
  const test::HeaderList lan = {{test::AppTestServer::kTestPeerHeader, "192.168.1.20"}};
  // Taken before the two refused requests and compared after them, to show that a 403 is given
  // without starting yt-dlp.
  const std::size_t before = runs().size();
  EXPECT_EQ(c.get("/api/settings/svp/web/drm-check?url=https://video.test/a", lan).status, 403);
  EXPECT_EQ(c.post("/api/settings/svp/web/play", R"({"url":"https://video.test/a"})",
                   "application/json", lan)
                .status,
            403);
  EXPECT_EQ(runs().size(), before);
  // Reading a status is open to other machines: the answer is 404 for the unknown id, not 403.
  EXPECT_EQ(c.get("/api/settings/svp/web/status/nope", lan).status, 404);
}

TEST(SvpWebMissing, WithoutYtDlpBothRunsAnswerUnavailableBeforeLookingAtTheUrl) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  test::AppTestServer server;
  auto c = server.client();
  // With yt-dlp present this blank URL gives 400, so the 503 shows that the program is looked for
  // first.
  const auto play = c.post("/api/settings/svp/web/play", R"({"url":"   "})");
  EXPECT_EQ(play.status, 503);
  EXPECT_EQ(play.json().at("detail"),
            "yt-dlp is not installed or not found in PATH. Install it with: pip install yt-dlp");
  const auto drm = c.get("/api/settings/svp/web/drm-check?url=x");
  EXPECT_EQ(drm.status, 503);
  EXPECT_EQ(drm.json().at("detail"), "yt-dlp is not installed or not found in PATH");
}

// The real yt-dlp (Debian's) fetching a clip from a loopback server.
TEST(SvpWebRealYtDlp, DownloadsADirectVideoUrlIntoTheDownloadFolder) {
  const std::string clip = test::read_file(test::media_clip(test::Clip::H264At60));
  // Serves the clip for whatever path is asked. The lambda refers to clip, which is declared first
  // and so outlives the site.
  test::FakeUpstream site([&](const test::RecordedRequest&) {
    return test::FakeUpstream::response(200, clip, "content-type: video/mp4\r\n");
  });
  test::AppTestServer server;
  auto c = server.client();
  const auto started = c.post("/api/settings/svp/web/play",
                              json({{"url", site.base_url() + "/media/clip.mp4"}}).dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json().at("download_id");
  json s;
  const auto until = std::chrono::steady_clock::now() + 120s;
  // A lone download gets a slot at once, so the loop waits on "downloading" alone; any other
  // status ends it and is judged by the assertion below.
  do {
    std::this_thread::sleep_for(50ms);
    s = c.get("/api/settings/svp/web/status/" + id).json();
  } while (s.at("status") == "downloading" && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(s.at("status"), "ready") << s.dump();
  EXPECT_EQ(s.at("progress"), 100.0);
  const fs::path file = s.at("filename").get<std::string>();
  EXPECT_EQ(file.parent_path(), server.data_dir() / "web_downloads");
  // Compares the bytes, so a file that was cut short or converted on the way would fail even with
  // the status "ready".
  EXPECT_EQ(test::read_file(file), clip);
}

}  // namespace
}  // namespace varnica::routes::settings
