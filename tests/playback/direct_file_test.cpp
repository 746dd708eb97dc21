/*
 * Checks how a local media file gets from a path to the page: the path is validated, the result
 * receives a token and a URL, and the application server then delivers the bytes under that URL.
 * The server and the token registry share one application state, so a token attached in a test is
 * visible to the next HTTP request. The last test enters from the other end, with the arguments of
 * a second program launch, and follows them to the event, the URL and the window. The video cases
 * need ffmpeg, since they probe a clip generated on the spot.
 */
#include "playback/direct_file.hpp"
#include "app/state.hpp"
#include "platform/process.hpp"
#include "shell/headless_shell.hpp"
#include "shell/lifecycle.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnica::playback {
namespace {

namespace fs = std::filesystem;
using test::AppTestServer;

// Folds both outcomes into one string, so that a table of paths can be compared line by line and a
// mismatch prints the actual refusal text.
std::string refusal(const fs::path& path) {
  auto r = validate_media_path(path);
  return r ? "accepted" : r.error().message;
}

// Encodes ffmpeg's built-in test pattern: 0.4 seconds at 25 frames a second, about ten frames of
// 64x48. The container follows from the extension of the given file. A failed run is recorded as a
// test failure, but the path is still returned, so callers check the validation result before they
// use it.
fs::path make_video(const fs::path& file) {
  auto made = platform::run_process(
      "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "0.4",
                 "-y", file.string()});
  EXPECT_TRUE(made && made->succeeded());
  return file;
}

TEST(DirectFile, ChecksAFileBeforeItIsServed) {
  test::TempDir tmp;
  // Each file holds just the letter x, so whatever is accepted here is accepted by its name and
  // file type and not by its contents.
  for (auto name : {"Clip.PNG", "clip.MP4.txt", ".mp4", "README", "clip.", ".clip.png"})
    test::write_file(tmp / name, "x");
  // A folder whose name ends in a supported extension gets past the extension check and has to be
  // caught by the regular-file check.
  fs::create_directories(tmp / "x.mp4");
  fs::create_symlink(tmp / "Clip.PNG", tmp / "link.png");
  EXPECT_EQ(refusal(tmp / "Clip.PNG"), "accepted");
  EXPECT_EQ(refusal(tmp / ".clip.png"), "accepted");
  // The last extension decides: MP4 in the middle of the name does not help. A name that is a
  // single dotted word, such as .mp4, counts as having no extension, while a trailing dot gives an
  // empty one, hence the message that ends after the colon.
  EXPECT_EQ(refusal(tmp / "clip.MP4.txt"), "unsupported media extension: txt");
  EXPECT_EQ(refusal(tmp / ".mp4"), "selected file has no supported media extension");
  EXPECT_EQ(refusal(tmp / "README"), "selected file has no supported media extension");
  EXPECT_EQ(refusal(tmp / "clip."), "unsupported media extension: ");
  EXPECT_EQ(refusal(tmp / "x.mp4"), "selected media path is not a regular file");
  EXPECT_TRUE(refusal(tmp / "gone.mp4").starts_with("cannot open media file: "));

  // A link is followed to its target; an image is never probed.
  auto image = validate_media_path(tmp / "link.png");
  ASSERT_TRUE(image);
  // The name shown is that of the target, Clip.PNG, and not link.png, which was the path passed
  // in.
  EXPECT_EQ(image->filename, "Clip.PNG");
  EXPECT_EQ(image->file_path, fs::canonical(tmp / "Clip.PNG").string());
  EXPECT_FALSE(image->video_width);
  // Ids of direct files are negative. The link and its target get the same id, so one file opened
  // by two routes keeps one identity.
  EXPECT_LT(image->id, 0);
  EXPECT_EQ(image->id, validate_media_path(tmp / "Clip.PNG")->id);
  // The content type comes from the name alone, whatever its letter case; none of these three
  // files exists. An unlisted extension falls back to the generic binary type.
  EXPECT_EQ(direct_file_content_type("CLIP.MP4"), "video/mp4");
  EXPECT_EQ(direct_file_content_type("a.m2ts"), "video/vnd.dlna.mpeg-tts");
  EXPECT_EQ(direct_file_content_type("a.bin"), "application/octet-stream");
}

TEST(DirectFile, ServesOnlyTheLatestTokenToTheHostMachine) {
  AppTestServer::Options options;
  // Lets a request state its peer address in a header, which the 403 check below uses to pose as
  // another machine.
  options.peer_from_header = true;
  AppTestServer server(options);
  test::TempDir tmp;
  auto video = validate_media_path(make_video(tmp / "clip.mkv"));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->video_width, 64u);
  EXPECT_EQ(video->video_height, 48u);
  EXPECT_DOUBLE_EQ(video->video_fps.value_or(0), 25.0);

  // The token goes into a copy, so that the validated entry stays without one and can be
  // registered a second time further down.
  auto first = *video;
  attach_token(server.state().direct_files, first);
  EXPECT_EQ(first.url, "/api/direct-files/" + first.direct_file_token);
  auto client = server.client();
  const auto whole = client.get(first.url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-type"), "video/x-matroska");
  EXPECT_EQ(whole.body, test::read_file(tmp / "clip.mkv"));
  // Both ends of a byte range are included, so 0-9 is ten bytes.
  const auto part = client.get(first.url, {{"range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 10u);
  // The first token is still current at this point, so the refusal can come only from the peer
  // address and not from a stale token.
  EXPECT_EQ(client.get(first.url, {{AppTestServer::kTestPeerHeader, "192.168.1.30"}}).status, 403);

  // Registering the same file again issues a new token and makes the earlier URL answer 404, even
  // though the file itself has not changed.
  auto second = *video;
  attach_token(server.state().direct_files, second);
  EXPECT_NE(second.direct_file_token, first.direct_file_token);
  const auto gone = client.get(first.url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["detail"], "Direct media file is no longer available");
  EXPECT_EQ(client.get(second.url).status, 200);
  // Releasing the current token ends access at once, without a newer token taking its place.
  server.state().direct_files.release(second.direct_file_token);
  EXPECT_EQ(client.get(second.url).status, 404);
}

// A headless shell whose loop runs on a thread of its own, over a real application state.
struct RunningShell {
  // Declared before the shell and therefore destroyed after it, so the state that the shell was
  // given outlives the shell.
  AppTestServer server;
  shell::HeadlessShell shell{[] {
    shell::HeadlessShell::Options o;
    o.windows = {std::string(shell::kMainWindowLabel)};
    o.log_dir = "/nonexistent-logs";
    o.runtime = {1, 2};
    return o;
  }()};
  std::thread loop;
  RunningShell() {
    // Both states are handed over before the loop starts, so the code that runs on it finds them
    // from its first step.
    shell.manage(server.shared_state());
    shell.manage(std::make_shared<shell::QuitFlag>());
    loop = std::thread([this] { shell.run([](shell::Shell&) { return ok(); }); });
  }
  ~RunningShell() {
    // The loop has to be told to end before the join, or the join would wait forever; and a thread
    // that is still joinable when destroyed terminates the program.
    shell.exit(0);
    loop.join();
  }
  shell::HeadlessWindow& window() {
    // The cast relies on the shell being a headless one, and the dereference on the main window
    // label listed in the options above.
    return static_cast<shell::HeadlessWindow&>(*shell.get_window(shell::kMainWindowLabel));
  }
  // The hand-over goes from the main thread to the blocking pool and back: wait for its end.
  template <class F>
  void wait_until(F done) {
    while (!done()) std::this_thread::yield();
  }
};

TEST(DirectFile, SecondLaunchOpensItsFileAndShowsTheWindow) {
  RunningShell run;
  test::TempDir tmp;
  make_video(tmp / "clip.mkv");
  test::write_file(tmp / "notes.txt", "x");
  test::LogCapture log;

  run.window().hide();
  // A relative path resolves in the later launch's folder; "-x" is skipped as a flag.
  shell::handle_second_instance(run.shell, {{"-x", "clip.mkv", "--svp"}, tmp.path()});
  run.wait_until([&] { return !run.shell.emitted().empty(); });
  // Event and window are awaited one after the other, because the event having been sent does not
  // tell that the window is already shown.
  run.wait_until([&] { return run.window().visible(); });
  const auto events = run.shell.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "direct-file-open-requested");
  const auto file = nlohmann::json::parse(events[0].payload_json);
  // The --svp argument is a switch and not a file: it ends up as a field of the payload, while
  // muted, which no argument asked for, stays false.
  EXPECT_EQ(file["svp"], true);
  EXPECT_EQ(file["muted"], false);
  EXPECT_EQ(file["url"], "/api/direct-files/" + file["direct_file_token"].get<std::string>());
  EXPECT_TRUE(log.contains("[DirectFile] opening media from second instance clip.mkv"));
  // The URL from the event works as it stands: its token was registered in the same state that the
  // server reads.
  EXPECT_EQ(run.server.client().get(file["url"].get<std::string>()).status, 200);

  // A refused file (only the first candidate is tried) still shows the window, silently.
  run.window().hide();
  shell::handle_second_instance(run.shell,
                                {{tmp.path() / "notes.txt", tmp.path() / "clip.mkv"}, {}});
  run.wait_until([&] { return run.window().visible(); });
  // The count is still the one event from the first launch: notes.txt was refused and clip.mkv,
  // second in the list, was not tried in its place.
  EXPECT_EQ(run.shell.emitted().size(), 1u);

  // After the quit flag, a later launch changes nothing.
  run.window().hide();
  run.shell.state<shell::QuitFlag>()->value = true;
  shell::handle_second_instance(run.shell, {{}, {}});
  EXPECT_FALSE(run.window().visible());
}

}  // namespace
}  // namespace varnica::playback
