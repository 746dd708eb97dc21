// Share sessions of a real video made with FFmpeg, through the real server: the guest routes,
// the host's sync fanned out to event streams, and who may control a share.
#include "app/state.hpp"
#include "platform/process.hpp"
#include "services/share/sessions.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

namespace varnica::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const HeaderList kLanGuest = {{AppTestServer::kTestPeerHeader, "192.168.1.50"}};

// Gives the share tests one real clip that is registered in two folders under the same image id,
// so a share must keep the folder as well as the id to find its picture. Folder 1 is hidden from
// the LAN and folder 2 is visible.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    video_ = media_.path() / "clip.mp4";
    // The clip lasts 2 seconds while its database rows say 95.2, so a playlist showing 95.2 took
    // the duration from the record and not from the file.
    auto made = platform::run_process(
        "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                   "-pix_fmt", "yuv420p", video_.string()});
    // Two failures are told apart: FFmpeg that ran and failed shows its stderr, and one that could
    // not be run shows the error of the call.
    ASSERT_TRUE(made && made->succeeded()) << (made ? made->stderr_bytes : made.error().message);
    auto main = open_database(server_.data_dir() / "library.db");
    main.exec(
            "INSERT INTO watch_directories (id, path, lan_visible) VALUES (1, '/m', 0), "
            "(2, '/n', 1)")
        .value();
    // Both rows point to the same file, and only the hash tells which folder an answer came from.
    for (std::int64_t dir : {1, 2}) {
      add_video(*server_.state().libraries.primary(), dir, "clip.mp4",
                dir == 1 ? "00000000000000a1" : "00000000000000b2", 95.2, video_);
    }
  }
  // Image 7 of folder `dir`, with one file row.
  static void add_video(db::Library& library, std::int64_t dir, const std::string& name,
                        const std::string& hash, double duration, const fs::path& file) {
    // Writes to the folder's own database only. The matching watch_directories row lives in the
    // library's main database and has to be added by the caller.
    auto pool = library.directory_dbs.create_directory_pool(dir);
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    (*conn)
        ->execute("INSERT INTO images (id, filename, file_hash, duration) VALUES (7, ?1, ?2, ?3)",
                  name, hash, duration)
        .value();
    (*conn)
        ->execute("INSERT INTO image_files (image_id, original_path) VALUES (7, ?1)", file.string())
        .value();
  }
  // Without headers the share is made as the local host. On a refusal the test is marked failed
  // and an empty token comes back, so no token is read from an error body.
  std::string create(const json& body, const HeaderList& headers = {}) {
    auto r = http_.post("/api/share/create", body.dump(), "application/json", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["token"].get<std::string>() : "";
  }
  // The account is created from localhost, but the login comes from the LAN address, the same one
  // that the tests send along with the returned token.
  std::string user_token(const std::string& name, bool can_write) {
    http_.post(
        "/api/users",
        json{{"username", name}, {"password", "Secret123"}, {"can_write", can_write}}.dump());
    return http_
        .post("/api/users/login", json{{"username", name}, {"password", "Secret123"}}.dump(),
              "application/json", kLanGuest)
        .json()["token"];
  }

  // The order of these members matters: http_ is built from server_, and destruction runs in
  // reverse, so the client goes first, then the server, and the folder with the clip last.
  TempDir media_;
  fs::path video_;
  AppTestServer server_{AppTestServer::with_peer_header()};
  HttpClient http_ = server_.client();
};

TEST_F(ShareTest, GuestsReadPlayAndFollowTheHostUntilTheShareEnds) {
  // Must stand before the share is created, so that the token count at the end covers the share's
  // whole life.
  LogCapture logs;
  // Folder 1 is hidden from the LAN, yet the LAN guest below reads the share: the token opens this
  // one picture whatever the folder's visibility.
  const std::string token = create({{"image_id", 7}, {"directory_id", 1}});
  auto created = http_.get("/api/share/" + token + "/info", kLanGuest);
  ASSERT_EQ(created.status, 200) << created.body;
  const json info = created.json();
  EXPECT_EQ(info["directory_id"], 1);
  EXPECT_EQ(info["created_by_ip"], "127.0.0.1");
  // Compares the dumped text because JSON values treat 0 and 0.0 as equal, while the dump shows
  // that the time is written as a fraction. Before the first sync updated_at equals created_at.
  EXPECT_EQ(info["playback_state"].dump(),
            json({{"current_time", 0.0}, {"is_playing", false}, {"updated_at", info["created_at"]}})
                .dump());
  EXPECT_EQ(info["image"]["file_hash"], "00000000000000a1");
  EXPECT_EQ(info["image"]["duration"], 95.2);
  EXPECT_EQ(info["image"]["url"], "/api/images/7/file?directory_id=1&library_id=" +
                                      server_.state().libraries.primary()->uuid +
                                      "&file_hash=00000000000000a1");

  auto playlist = http_.get("/api/share/" + token + "/hls/playlist.m3u8", kLanGuest);
  EXPECT_EQ(playlist.header("content-type"), "application/vnd.apple.mpegurl");
  // The whole file is one segment. The target duration is a whole number rounded up, 95.2 to 96,
  // and the relative name "media" resolves against the playlist's address to /hls/media.
  EXPECT_EQ(playlist.body,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:96\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:95.200,\nmedia\n#EXT-X-ENDLIST\n");
  const std::string bytes = read_file(video_);
  // Both ends of a byte range are included, so 0-1023 asks for 1024 bytes.
  auto ranged =
      http_.get("/api/share/" + token + "/hls/media",
                {{AppTestServer::kTestPeerHeader, "192.168.1.50"}, {"range", "bytes=0-1023"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, bytes.substr(0, 1024));
  EXPECT_EQ(http_.get("/api/share/" + token + "/hls/media", kLanGuest).body, bytes);

  // Both streams must be open before the first sync, since a stream opened later gets the current
  // state instead of the past events, as `late` shows below.
  auto first = http_.open_stream("/api/share/" + token + "/events", kLanGuest);
  auto second = http_.open_stream("/api/share/" + token + "/events", kLanGuest);
  for (auto* s : {&first, &second}) {
    const std::string greeting = s->next_block();
    ASSERT_TRUE(greeting.starts_with("data: ")) << greeting;
    // Skips the six characters of "data: ". The greeting has to be read here, or the sync checks
    // further down would take it for the first event.
    const json g = json::parse(greeting.substr(6));
    EXPECT_EQ(g["type"], "connected");
    EXPECT_EQ(g["data"].dump(), R"({"current_time":0.0,"is_playing":false})");
  }
  // A sync without current_time is refused and not passed on: the first event the streams read
  // below is the one with 42.5.
  EXPECT_EQ(http_.post("/api/share/" + token + "/sync", R"({"is_playing":true})").status, 422);
  EXPECT_EQ(
      http_.post("/api/share/" + token + "/sync", R"({"is_playing":true,"current_time":42.5})")
          .body,
      R"({"success":true})");
  // The whole number 50 is sent on as 50.0, because the time is held as a fraction. The optional
  // speed must be a number, so the text "fast" is refused next.
  http_.post("/api/share/" + token + "/sync",
             R"({"is_playing":false,"current_time":50,"speed":1.5})");
  EXPECT_EQ(http_
                .post("/api/share/" + token + "/sync",
                      R"({"is_playing":false,"current_time":50,"speed":"fast"})")
                .status,
            422);
  // Each stream gets its own copy of both events in the order they were posted; reading them from
  // the first does not take them from the second.
  for (auto* s : {&first, &second}) {
    const json one = json::parse(s->next_block().substr(6));
    const json two = json::parse(s->next_block().substr(6));
    EXPECT_EQ(one["type"], "playback_sync");
    EXPECT_EQ(one["data"].dump(), R"({"current_time":42.5,"is_playing":true})");
    EXPECT_EQ(two["data"].dump(), R"({"current_time":50.0,"is_playing":false,"speed":1.5})");
  }
  // A late guest starts from the last stored state, 50 seconds and paused. The speed is missing
  // from the greeting, so it travels with the sync event but is not part of the state handed to
  // newcomers.
  auto late = http_.open_stream("/api/share/" + token + "/events", kLanGuest);
  EXPECT_EQ(json::parse(late.next_block().substr(6))["data"].dump(),
            R"({"current_time":50.0,"is_playing":false})");

  // Tokens are matched with their exact case. The cast to unsigned char is needed because toupper
  // is undefined for negative values other than EOF.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(http_.get("/api/share/" + upper + "/info").status, 404);
  // Deleting the share must also close the streams that are already open; otherwise guests would
  // keep waiting on a share that no longer exists.
  EXPECT_EQ(http_.del("/api/share/" + token).body, R"({"success":true})");
  EXPECT_TRUE(first.ends());
  EXPECT_TRUE(second.ends());
  EXPECT_TRUE(late.ends());
  for (const char* tail : {"/info", "/events", "/hls/playlist.m3u8", "/hls/media"}) {
    auto r = http_.get("/api/share/" + token + tail, kLanGuest);
    EXPECT_EQ(r.status, 404) << tail;
    EXPECT_EQ(r.json()["detail"], "Share session '" + token + "' not found");
  }
  // Deleting is not repeatable: the second call finds no session.
  EXPECT_EQ(http_.del("/api/share/" + token).status, 404);
  // The token is a guest's credential: no line names it.
  EXPECT_TRUE(logs.contains("[Share] Deleted session for image 7"));
  // Checked last, so it also covers the failed requests above, whose answers do quote the token.
  EXPECT_EQ(logs.count(token), 0u);
}

TEST_F(ShareTest, AReaderWhoSeesTheImageCreatesAShareAndAWriterControlsIt) {
  // Without a directory a bare id names the one database holding it; one that both
  // directories hold names no single picture and is refused, not bound to the first.
  {
    // SetUp already made the database of folder 2. Image 8 goes only there, which makes its bare
    // id unambiguous, while image 7 exists in both folders.
    auto pool = server_.state().libraries.primary()->directory_dbs.create_directory_pool(2);
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    (*conn)
        ->execute("INSERT INTO images (id, filename, file_hash) VALUES (8, 'only.mp4', 'c3')")
        .value();
    (*conn)
        ->execute("INSERT INTO image_files (image_id, original_path) VALUES (8, ?1)",
                  (media_.path() / "only.mp4").string())
        .value();
  }
  // The file only.mp4 is never written, so creating a share relies on the database rows and not on
  // the file being present.
  const std::string found = create({{"image_id", 8}});
  EXPECT_EQ(http_.get("/api/share/" + found + "/info").json()["directory_id"], 2);
  auto ambiguous = http_.post("/api/share/create", R"({"image_id":7})");
  EXPECT_EQ(ambiguous.status, 400);
  EXPECT_EQ(ambiguous.json()["detail"], "Image id 7 names images in several directories");
  // An unknown image and an unknown folder get the same answer, so the caller does not learn which
  // of the two was wrong.
  for (const json& body : {json{{"image_id", 99}}, json{{"image_id", 7}, {"directory_id", 5}}}) {
    auto r = http_.post("/api/share/create", body.dump());
    EXPECT_EQ(r.status, 404) << body;
    EXPECT_EQ(r.json()["detail"], "Image not found");
  }
  // Looking up folder 5 must not leave an empty database behind for a folder that does not exist.
  EXPECT_FALSE(fs::exists(server_.data_dir() / "directories" / "5.db"));

  // A guest with the link may watch but not steer.
  const std::string token = create({{"image_id", 7}, {"directory_id", 1}});
  // Folder 2 is visible to the LAN, so the 401 comes from the missing login and not from the
  // folder.
  EXPECT_EQ(http_
                .post("/api/share/create", R"({"image_id":7,"directory_id":2})", "application/json",
                      kLanGuest)
                .status,
            401);
  EXPECT_EQ(http_
                .post("/api/share/" + token + "/sync", R"({"is_playing":true,"current_time":1})",
                      "application/json", kLanGuest)
                .status,
            401);
  EXPECT_EQ(http_.del("/api/share/" + token, kLanGuest).status, 401);
  // The refused delete must have left the share in place.
  EXPECT_EQ(http_.get("/api/share/" + token + "/info", kLanGuest).status, 200);

  // Creating a share asks only what reading the image asks: a read-only token will do; it
  // still may not steer the share.
  HeaderList reader = kLanGuest;
  // The request carries both the LAN address and the account's token, so the rules for address and
  // account apply together.
  reader.push_back({"authorization", "Bearer " + user_token("reader", false)});
  const std::string by_reader = create({{"image_id", 7}, {"directory_id", 2}}, reader);
  EXPECT_FALSE(by_reader.empty());
  EXPECT_EQ(http_.get("/api/share/" + by_reader + "/info", kLanGuest).status, 200);
  // The reader is known but lacks the write right, hence 403, where the guest without a login got
  // 401. Having created the share does not give control over it.
  EXPECT_EQ(http_.del("/api/share/" + by_reader, reader).status, 403);
  HeaderList writer = kLanGuest;
  writer.push_back({"authorization", "Bearer " + user_token("writer", true)});
  // Directory 1 is hidden from the local network, directory 2 is not.
  auto hidden = http_.post("/api/share/create", R"({"image_id":7,"directory_id":1})",
                           "application/json", writer);
  // The write right does not lift the folder's LAN setting, and the answer is 404, as for a
  // picture that does not exist.
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(create({{"image_id", 7}, {"directory_id", 2}}, writer).empty(), false);
  // The writer steers a share that the host made from hidden folder 1. Control depends on the
  // write right, not on who created the share or whether the writer could see the picture.
  EXPECT_EQ(http_
                .post("/api/share/" + token + "/sync", R"({"is_playing":true,"current_time":1})",
                      "application/json", writer)
                .status,
            200);
  EXPECT_EQ(http_.del("/api/share/" + token, writer).status, 200);
}

// A second mounted library whose folder 1 holds a picture 7 of its own: a share names the
// library it was made in, and its guests get that library's file and record, never the
// primary's namesake.
TEST_F(ShareTest, AShareOfASecondLibraryStreamsThatLibrarysFile) {
  // Declared before the library so that it is destroyed after it; the folder must outlive the open
  // databases in it.
  TempDir second_root;
  auto second = db::create_library(second_root.path(), "Second");
  ASSERT_TRUE(second);
  const std::string uuid = server_.state().libraries.register_library(*second);
  const fs::path other = media_.path() / "other.mp4";
  // Plain text is enough, since the media route sends the file's bytes as they are.
  write_file(other, "the second library's video bytes");
  {
    auto main = (*second)->pool->get();
    ASSERT_TRUE(main);
    ASSERT_TRUE((*main)->exec("INSERT INTO watch_directories (id, path) VALUES (1, '/o')"));
  }
  // Folder 1 and image 7 repeat the primary's address, while name, hash, duration and file differ,
  // so a mix-up of the libraries would show in the checks below.
  add_video(**second, 1, "other.mp4", "c0ffee0000000001", 12.5, other);

  const std::string token = create({{"image_id", 7}, {"directory_id", 1}, {"library_id", uuid}});
  const json info = http_.get("/api/share/" + token + "/info", kLanGuest).json();
  EXPECT_EQ(info["library_id"], uuid);
  EXPECT_EQ(info["image"]["library_id"], uuid);
  EXPECT_EQ(info["image"]["file_hash"], "c0ffee0000000001");
  EXPECT_EQ(http_.get("/api/share/" + token + "/hls/media", kLanGuest).body,
            "the second library's video bytes");
  // The duration is written with three decimals, 12.5 as 12.500.
  EXPECT_NE(http_.get("/api/share/" + token + "/hls/playlist.m3u8", kLanGuest)
                .body.find("#EXTINF:12.500,"),
            std::string::npos);
  // Without a library the primary's picture of the same address is shared.
  const std::string primary = create({{"image_id", 7}, {"directory_id", 1}});
  EXPECT_EQ(http_.get("/api/share/" + primary + "/info").json()["library_id"],
            server_.state().libraries.primary()->uuid);
  EXPECT_EQ(http_.get("/api/share/" + primary + "/hls/media").body, read_file(video_));

  auto unknown =
      http_.post("/api/share/create", R"({"image_id":7,"directory_id":1,"library_id":"nope"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["detail"], "Library 'nope' not found or not mounted");

  // Once the library is unmounted its share serves nothing.
  ASSERT_TRUE(server_.state().libraries.unmount_library(uuid));
  // Lets go of the test's own handle as well, so that it does not keep the library open after the
  // unmount.
  second->reset();
  // The share was not deleted, but its picture is looked up anew: the info has no image and the
  // media route answers 404.
  EXPECT_EQ(http_.get("/api/share/" + token + "/info").json()["image"], nullptr);
  EXPECT_EQ(http_.get("/api/share/" + token + "/hls/media").status, 404);
}

TEST(ShareNetworkInfo, NamesThisMachineAndThePortTheServerWasGiven) {
  AppTestServer server;
  const auto r = server.client().get("/api/share/network-info");
  ASSERT_EQ(r.status, 200) << r.body;
  // The buffer is zeroed and one byte is held back from the call, so the name ends in a null even
  // if it is cut short.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(r.json()["hostname"], name);
  EXPECT_EQ(r.json()["port"], server.state().port);
  EXPECT_EQ(r.json()["serves_local_network"], false);
}

// The LAN address reaches the program only when it listens beyond loopback, as it does with
// local network access on at start; the answer says which, so the page hands out a link that
// opens.
TEST(ShareNetworkInfo, SaysWhetherTheProgramListensBeyondLoopback) {
  AppTestServer::Options options;
  // The setting has to be in the data folder when the server starts, because that is when the
  // listening address is chosen.
  options.prepare = [](const std::filesystem::path& dir) {
    write_file(dir / "settings.json", R"({"network": {"local_network_enabled": true}})");
  };
  AppTestServer server(options);
  EXPECT_EQ(server.client().get("/api/share/network-info").json()["serves_local_network"], true);
}

TEST(ShareCreateLimiter, ThirtyPerAddressInAWindowOfSixtySeconds) {
  // The clock moves only when told to, so the 31 calls below share one instant and the window
  // passes without waiting.
  ManualClock clock;
  services::share::ShareCreateLimiter limiter(clock);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter.check("10.0.0.1")) << i;
  auto refused = limiter.check("10.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 429);
  EXPECT_EQ(refused.error().message(),
            "Too many share sessions created; slow down and try again shortly.");
  // The count is kept per address; another one is not affected by the refusal.
  EXPECT_TRUE(limiter.check("10.0.0.2"));
  clock.advance(std::chrono::seconds(60));
  EXPECT_FALSE(limiter.check("10.0.0.1"));  // exactly 60 s keeps the window
  // The window is over once more than 60 seconds have passed, here 60.001. The refused call at
  // exactly 60 seconds did not start a new one.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.check("10.0.0.1"));
}

TEST(SharePlaylist, DurationSetsTheTargetAndTheSegmentLength) {
  // The target is the duration rounded up: 95.2 gives 96, 60 stays 60, and 0.0004 gives 1 although
  // the segment length prints as 0.000. Zero, negative and NaN durations fall back to 7200 for
  // both values.
  struct Case {
    double duration;
    const char* target;
    const char* extinf;
  } cases[] = {{95.2, "96", "95.200"},   {60, "60", "60.000"},
               {0.0004, "1", "0.000"},   {0, "7200", "7200.000"},
               {-3, "7200", "7200.000"}, {std::nan(""), "7200", "7200.000"}};
  for (const auto& c : cases) {
    const std::string text = services::share::share_playlist(c.duration);
    // The line break in the searched text keeps a target of 60 from matching a longer number such
    // as 600.
    EXPECT_NE(text.find(std::string("#EXT-X-TARGETDURATION:") + c.target + "\n"), std::string::npos)
        << c.duration;
    EXPECT_NE(text.find(std::string("#EXTINF:") + c.extinf + ",\nmedia\n#EXT-X-ENDLIST\n"),
              std::string::npos)
        << c.duration;
  }
}

}  // namespace
}  // namespace varnica::test
