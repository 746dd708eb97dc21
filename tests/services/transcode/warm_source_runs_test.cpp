// Source probes started ahead of their file: the relay they read through, spoken to as a
// reader would, and real ffprobe and FFmpeg runs taken from the pool, whose answers must be
// those of the same runs given the file's path.
#include "services/transcode/warm_source_runs.hpp"

#include "platform/process.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace varnica::services::transcode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Clip;
using test::media_clip;

// Sends `request` to the relay and reads the whole answer (the relay closes after one).
std::string relay_exchange(std::uint16_t port, const std::string& request) {
  platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The failure comes back as text because gtest's ASSERT macros cannot be used in a function that
  // returns a value; the caller's status check then fails and prints it.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "no connect";
  ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Ends when the peer closes (0) or on an error (-1). No receive timeout is set, so a connection
  // left open would block here.
  for (ssize_t n; (n = ::recv(s.fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  return answer;
}

// `more` holds complete header lines, each with its own CRLF; the blank line that ends the request
// is added here.
std::string relay_get(std::uint16_t port, const std::string& target, const std::string& more = "",
                      const std::string& method = "GET") {
  return relay_exchange(port,
                        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more + "\r\n");
}

std::string path_of(const std::string& url) {
  return url.substr(url.find('/', std::string("http://").size()));
}

platform::UniqueFd open_file(const fs::path& p) {
  return platform::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(SourceRelay, ServesTheBoundFileByRangeToItsAddressOnly) {
  test::TempDir dir;
  const auto file = dir.write("f.bin", "0123456789");
  auto relay = SourceRelay::open();
  ASSERT_TRUE(relay) << relay.error().message;
  const auto address = (*relay)->add_address();
  ASSERT_TRUE(address);
  ASSERT_TRUE((*relay)->bind(address->token, open_file(file)));
  // The refused second bind must leave the first in force, as the requests below still read the
  // file through this address.
  EXPECT_FALSE((*relay)->bind(address->token, open_file(file))) << "an address is bound once";
  const std::uint16_t port = (*relay)->port();
  const std::string target = path_of(address->url);

  struct Row {
    std::string range;
    std::string status;
    std::string content_range;
    std::string body;
  };
  // The file has 10 bytes, so its last index is 9. An end beyond it is clipped (8-99 becomes 8-9),
  // "-3" means the last three bytes (10 - 3 = 7, so 7-9), and a start at 10 is already outside. A
  // unit other than bytes is ignored and the whole file is sent.
  const Row rows[] = {
      {"", "200 OK", "", "0123456789"},
      {"bytes=0-", "206 Partial Content", "bytes 0-9/10", "0123456789"},
      {"bytes=7-", "206 Partial Content", "bytes 7-9/10", "789"},
      {"bytes=2-4", "206 Partial Content", "bytes 2-4/10", "234"},
      {"bytes=8-99", "206 Partial Content", "bytes 8-9/10", "89"},
      {"bytes=-3", "206 Partial Content", "bytes 7-9/10", "789"},
      {"bytes=10-", "416 Range Not Satisfiable", "bytes */10", ""},
      {"bytes=1-2,4-5", "200 OK", "", "0123456789"},  // several ranges: the whole file
      {"items=1-2", "200 OK", "", "0123456789"},
  };
  for (const auto& row : rows) {
    const std::string answer =
        relay_get(port, target, row.range.empty() ? "" : "Range: " + row.range + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + row.status + "\r\n"))
        << row.range << ": " << answer;
    if (!row.content_range.empty()) {
      EXPECT_NE(answer.find("Content-Range: " + row.content_range + "\r\n"), std::string::npos)
          << row.range << ": " << answer;
    }
    // Skips the four characters of the blank line, so that only the body is compared; for the 416
    // row it must be empty.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), row.body) << row.range;
  }
  const std::string head = relay_get(port, target, "", "HEAD");
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  // HEAD announces the length of 10 but sends no body, so the answer stops at the blank line.
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  EXPECT_TRUE(relay_get(port, "/" + std::string(32, '0')).starts_with("HTTP/1.1 404 "))
      << "unknown";
  // A target one character short must not match as a prefix of the bound address.
  EXPECT_TRUE(relay_get(port, target.substr(0, target.size() - 1)).starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(relay_get(port, target, "", "POST").starts_with("HTTP/1.1 405 "));
  (*relay)->close_address(address->token);
  // Closing comes last, since the checks above need the address to be open.
  EXPECT_TRUE(relay_get(port, target).starts_with("HTTP/1.1 404 ")) << "a closed address";
}

TEST(SourceRelay, ARequestWaitsForItsFileOrForTheAddressToClose) {
  test::TempDir dir;
  const auto file = dir.write("f.bin", "abc");
  // The relay is moved out of its result into a local owner, so that reset() below can end it at a
  // chosen moment.
  auto relay = std::move(*SourceRelay::open());
  const auto bound = *relay->add_address();
  const auto closed = *relay->add_address();
  // relay_get blocks until it is answered, so each request gets its own thread. Both wait at once,
  // which also shows that one waiting request does not hold up another.
  auto served =
      std::async(std::launch::async, [&] { return relay_get(relay->port(), path_of(bound.url)); });
  auto refused =
      std::async(std::launch::async, [&] { return relay_get(relay->port(), path_of(closed.url)); });
  EXPECT_EQ(served.wait_for(200ms), std::future_status::timeout) << "answered before its file";
  // A zero wait is only a look: this request has already had the 200 ms of the line above.
  EXPECT_EQ(refused.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(relay->bind(bound.token, open_file(file)));
  relay->close_address(closed.token);
  EXPECT_TRUE(served.get().ends_with("\r\n\r\nabc"));
  EXPECT_TRUE(refused.get().starts_with("HTTP/1.1 404 "));

  // A request still waiting when the relay ends is let go.
  const auto never = *relay->add_address();
  auto dropped =
      std::async(std::launch::async, [&] { return relay_get(relay->port(), path_of(never.url)); });
  // Gives the other thread time to read the port and get its request to the relay before reset()
  // takes the relay away.
  std::this_thread::sleep_for(50ms);
  relay.reset();
  // Only the return of the request matters here; what it was answered is not checked.
  EXPECT_EQ(dropped.wait_for(5s), std::future_status::ready);
}

class WarmRuns : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kLimit = 30s;
  // Gives nullopt when the pool hands out no runs for this file, which the tests read as "not
  // served ahead". Otherwise the runs are moved out of the pool and waited for, with the same
  // `gain` in both calls.
  std::optional<SourceFacts> warm(WarmSourceRuns& pool, const fs::path& file, bool gain = true) {
    auto runs = pool.take(file.string(), gain, kLimit, kLimit);
    if (!runs) return std::nullopt;
    return finish_source_runs(std::move(*runs), gain);
  }
  test::TempDir dir_;
};

TEST_F(WarmRuns, AnswerAsTheRunsOnThePathDo) {
  // A video with loud audio, so that a gain is measured too.
  const fs::path loud = dir_ / "loud.mkv";
  // The option -f lavfi applies only to the generated picture; the clip after it supplies the
  // sound. -t 2 ends the output after two seconds. The installed FFmpeg must have libx264.
  auto made = platform::run_process(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-i",
                 media_clip(Clip::LoudSine).string(), "-t", "2", "-c:v", "libx264", "-preset",
                 "ultrafast", "-c:a", "aac", loud.string()});
  ASSERT_TRUE(made && made->succeeded());

  WarmSourceRuns pool;
  const fs::path clips[] = {media_clip(Clip::Hevc1080p), media_clip(Clip::Vp9NoAudio),
                            media_clip(Clip::H264At24), media_clip(Clip::H264Vfr), loud};
  for (const auto& clip : clips) {
    // Taking a pair uses it up, so every clip needs a new one.
    pool.prepare();
    const auto ahead = warm(pool, clip);
    ASSERT_TRUE(ahead) << "no waiting pair for " << clip;
    // The yardstick: the same runs started directly on the path, with the same gain setting and
    // limits.
    const auto direct =
        finish_source_runs(start_source_runs(clip.string(), true, kLimit, kLimit), true);
    ASSERT_TRUE(direct);
    // Checked by itself because two incomplete results would also compare equal in the next line.
    EXPECT_TRUE(ahead->complete) << clip;
    EXPECT_EQ(ahead->complete, direct->complete) << clip;
    EXPECT_EQ(ahead->info.width, direct->info.width) << clip;
    EXPECT_EQ(ahead->info.height, direct->info.height) << clip;
    EXPECT_EQ(ahead->info.duration, direct->info.duration) << clip;
    EXPECT_EQ(ahead->info.fps, direct->info.fps) << clip;
    EXPECT_EQ(ahead->info.has_audio, direct->info.has_audio) << clip;
    EXPECT_EQ(ahead->gain_db, direct->gain_db) << clip;
    if (clip == loud) {
      // Two missing gains would pass the comparison above, so for this clip a measured value is
      // required.
      ASSERT_TRUE(ahead->gain_db);
      EXPECT_LT(*ahead->gain_db, -0.5) << "the loud clip is attenuated";
    }
  }
  // The pair is prepared before anyone says whether a gain is wanted; that is known only when it
  // is taken.
  pool.prepare();
  const auto without_gain = warm(pool, loud, false);
  ASSERT_TRUE(without_gain);
  EXPECT_FALSE(without_gain->gain_db) << "the peak run ends when no gain is asked for";
  EXPECT_TRUE(without_gain->info.has_audio);
}

TEST_F(WarmRuns, AreLeftWaitingForFilesTheyCannotStandFor) {
  WarmSourceRuns pool;
  EXPECT_FALSE(warm(pool, media_clip(Clip::Hevc1080p))) << "nothing prepared";
  pool.prepare();
  // A reader of the relay sees no file name, so a format known by its name is probed on
  // its path; so is a file that cannot be opened. The pair waits on for the next file.
  EXPECT_FALSE(warm(pool, media_clip(Clip::LoudSine)));
  EXPECT_FALSE(warm(pool, dir_ / "missing.mp4"));
  // Succeeds without another prepare(), which proves that the two refusals above did not use up
  // the pair.
  EXPECT_TRUE(warm(pool, media_clip(Clip::Vp9NoAudio)));
  EXPECT_FALSE(warm(pool, media_clip(Clip::Vp9NoAudio))) << "a pair reads one file";
  pool.prepare();
  // Shutdown also ends the pair prepared just before it, so the next take finds nothing.
  pool.shutdown();
  EXPECT_FALSE(warm(pool, media_clip(Clip::Vp9NoAudio)));
  pool.prepare();
  EXPECT_FALSE(warm(pool, media_clip(Clip::Vp9NoAudio))) << "nothing is prepared after shutdown";
}

}  // namespace
}  // namespace varnica::services::transcode
