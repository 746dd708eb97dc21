// The desktop window's native video player: mpv, one process per started generation, drawing
// into a child window of the page and driven over its JSON IPC socket in the private instance
// folder. Its first "playback-restart" marks the generation's first frame; an exit, or no
// socket within the limit, is the renderer's failure. Both change the NativeVideoState and are
// reported to the listener, from the player's own thread. Every member may be called from any
// thread but that one.
#pragma once
#include "core/result.hpp"
#include "playback/native_video.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace varnica::db {
class LibraryRegistry;
}

namespace varnica::playback {

class DirectFileRegistry;

struct NativePlayerOptions {
  std::string program = "mpv";
  // Private to this user: the IPC socket lives here.
  std::filesystem::path socket_dir;
  // An mpv that has not made its socket by then counts as failed.
  std::chrono::milliseconds socket_limit{10000};
  // How long a command waits for mpv's answer.
  std::chrono::milliseconds reply_limit{3000};
};

class NativePlayer {
 public:
  // Gives the file mpv may open for the page's path (a library or direct file), or why
  // not. Blocks; runs on the player's thread.
  using PathCheck = std::function<Result<std::filesystem::path>(const std::string& path)>;
  // Gets the NativePlaybackState after the player changed the presentation (first frame,
  // failure).
  using Listener = std::function<void(const nlohmann::ordered_json& state)>;

  NativePlayer(std::shared_ptr<NativeVideoState> state, NativePlayerOptions options,
               PathCheck check, Listener listener);
  // Stops the player.
  ~NativePlayer();
  NativePlayer(const NativePlayer&) = delete;
  NativePlayer& operator=(const NativePlayer&) = delete;

  // Stops any earlier player, then plays `path` for `generation` from `position` in the X
  // window `window_id`. Once shut down, reports the failure at once instead.
  void start(std::uint64_t generation, std::string path, double position, std::uint64_t window_id);
  // Stops the player when it plays `generation` (or any, given nothing); waits until mpv is
  // gone. True when it stopped one.
  bool stop(std::optional<std::uint64_t> generation = std::nullopt);
  // Stops the player for good: later starts fail.
  void shut_down();
  // Sets an mpv property of the playing player and waits for mpv's answer. Fails with "no
  // native video is playing" when no player is connected, else with mpv's refusal or silence.
  Result<void> set_property(std::string_view name, const nlohmann::json& value);

  struct Session;

 private:
  void run(const std::shared_ptr<Session>& session, std::string path, double position,
           std::uint64_t window_id);
  void fail(Session& session, std::string_view why);
  void on_message(Session& session, const nlohmann::json& message);

  std::shared_ptr<NativeVideoState> state_;
  NativePlayerOptions options_;
  PathCheck check_;
  Listener listener_;
  std::mutex mutex_;  // over the two below
  std::shared_ptr<Session> current_;
  bool closed_ = false;
};

// The file a native player may open for the page's `path`: a file the direct-file route
// serves, or a regular file inside a watched directory the window's page may see (the
// watched-path check's texts, or "Path is not a regular file"). Blocks.
Result<std::filesystem::path> native_video_file(const db::LibraryRegistry& libraries,
                                                const DirectFileRegistry& direct_files,
                                                bool family_locked, const std::string& path);

}  // namespace varnica::playback
