// The SVP Manager bridge: SVP Manager drives what it takes for an mpv player on the bridge's
// pipe (svp_bridge_pipe.hpp), while the desktop player in the page reports what it plays and
// learns, through two window events, when the Manager switched its interpolation filter or
// asked for a pause. This is the state both sides share and the operations on it.
// One bridge per process, shared by std::shared_ptr; every function may be called from any
// thread. Lock order: transition, then playback, then the snapshot store; the claim lock is
// always taken alone. Events are sent with no lock held but the transition lock.
#pragma once
#include "core/result.hpp"
#include "playback/svp_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::playback {

inline constexpr std::string_view kSvpFilterChangedEvent = "svp-manager-filter-changed";
inline constexpr std::string_view kSvpSetPausedEvent = "svp-manager-set-paused";
// The filter text by which the Manager inserts its VapourSynth graph.
inline constexpr std::string_view kManagerFilterPrefix = "@svp:vapoursynth=";
// The bridge's log target.
inline constexpr std::string_view kSvpBridgeLogTarget = "varnica_lib::svp_manager_bridge";
// The largest Manager script the bridge copies: the SVP sidecar refuses larger snapshots.
inline constexpr std::size_t kMaxManagerScriptBytes = 8u << 20;

// What the desktop player reported, and the filter's state.
struct ManagerPlaybackState {
  bool enabled = false;  // the desktop player plays a video for which SVP is wanted
  std::optional<std::string> path;
  std::optional<std::string> media_key;  // the page's key of the item; echoed in both events
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0.0;
  double duration = 0.0;
  bool paused = true;
  bool filter_active = false;
  std::optional<std::string> script_path;  // the Manager's own script while the filter is on
  double estimated_vf_fps = 0.0;
};

// The one pipe client process that controls the bridge, with its open connections.
struct ManagerControllerClaim {
  std::uint32_t pid = 0;
  std::uint64_t connections = 0;
};

// What the bridge asks of the program around it.
struct SvpBridgeHost {
  // Sends a window event with a JSON payload to every page; a failure is ignored.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // The system name of the display that shows the main window; empty when unknown.
  std::function<std::string()> main_display_name;
};

struct PreparedSnapshot {
  SvpManagerSnapshot snapshot;
  bool is_new = false;  // false: a copy of the committed record, nothing written
};

// The numbered copies of the Manager's scripts in the private snapshot folder, and the one
// committed copy, which is the only graph the SVP sidecar is handed.
class ManagerSnapshotStore {
 public:
  ManagerSnapshotStore(std::shared_ptr<SvpSnapshotStore> folder,
                       std::shared_ptr<SvpManagerSnapshotSlot> committed)
      : folder_(std::move(folder)), committed_(std::move(committed)) {}

  const std::filesystem::path& root() const { return folder_->root; }
  // Forgets the committed snapshot; its file stays.
  void drop_committed();

 private:
  friend Result<PreparedSnapshot> prepare_manager_snapshot(ManagerSnapshotStore& store,
                                                           const std::filesystem::path& script);
  friend Result<void> commit_manager_snapshot(ManagerSnapshotStore& store,
                                              const SvpManagerSnapshot& snapshot);

  std::mutex mutex_;
  const std::shared_ptr<SvpSnapshotStore> folder_;
  const std::shared_ptr<SvpManagerSnapshotSlot> committed_;  // written only under mutex_
  std::uint64_t revision_counter_ = 0;                       // the last revision handed out
};

// Copies the script at `script` into the store's root (made 0700 on first use) as
// "graph-<revision>-<sha256>.vpy" under the next revision, unless the committed snapshot
// already holds the same bytes. Fails when the script cannot be read or exceeds
// kMaxManagerScriptBytes, when the root is not a private folder of this user ("snapshot root
// is not a private directory"), or when the copy cannot be written; a revision once handed out
// is never handed out again.
Result<PreparedSnapshot> prepare_manager_snapshot(ManagerSnapshotStore& store,
                                                  const std::filesystem::path& script);
// Makes `snapshot` the committed one iff it is the latest prepared ("snapshot revision was
// not prepared" otherwise).
Result<void> commit_manager_snapshot(ManagerSnapshotStore& store,
                                     const SvpManagerSnapshot& snapshot);

class SvpManagerBridge {
 public:
  // `folder` is the process's snapshot folder; `committed` the slot the session service reads.
  SvpManagerBridge(std::shared_ptr<SvpSnapshotStore> folder,
                   std::shared_ptr<SvpManagerSnapshotSlot> committed, SvpBridgeHost host)
      : snapshots(std::move(folder), std::move(committed)), host(std::move(host)) {}
  SvpManagerBridge(const SvpManagerBridge&) = delete;
  SvpManagerBridge& operator=(const SvpManagerBridge&) = delete;

  std::mutex playback_mutex;
  ManagerPlaybackState playback;  // under playback_mutex
  // Held for the whole of every filter transition, so that transitions never overlap.
  std::mutex transition_mutex;
  std::mutex claim_mutex;
  std::optional<ManagerControllerClaim> claim;  // under claim_mutex
  ManagerSnapshotStore snapshots;
  const SvpBridgeHost host;
};

// The payload of "svp-manager-filter-changed".
struct SvpFilterChange {
  bool enabled = false;
  std::optional<std::string> script_path;
  std::optional<std::uint64_t> graph_revision;
  std::optional<std::string> media_key;
};
void emit_svp_filter_changed(const SvpManagerBridge& bridge, const SvpFilterChange& change);

// An emulated mpv property for the Manager, from the playback record read in one piece;
// "property unavailable" for an unknown name or a media property while nothing plays.
// `pipe_path` is where the bridge listens ("input-ipc-server").
Result<nlohmann::json> read_manager_property(std::string_view name, SvpManagerBridge& bridge,
                                             const std::filesystem::path& pipe_path);

// The script path named by a filter text after "@svp:vapoursynth=": the text before its last
// two ":"-separated fields.
std::string manager_script_path(std::string_view filter_rest);

// The filter's output rate for a source at `fps`: scaled by the first "rate:{num:N,den:D}" of
// the script; `fps` itself when there is none, D is 0, fps is not above 0 or the script is not
// UTF-8.
double estimate_vf_fps(std::string_view script, double fps);

// Switches the Manager's graph on from a "@svp:vapoursynth=..." filter text: snapshots the
// script, commits it, marks the filter active and tells the pages. The same script again
// while active changes nothing. Fails with "invalid parameter" when the text names no
// existing file, "error" for every other failure (the cause is not told to the client).
Result<void> enable_manager_graph(std::string_view filter_text, SvpManagerBridge& bridge);

// Switches the filter off, drops the committed snapshot and tells the pages; nothing when the
// filter is off.
void disable_svp_filter(SvpManagerBridge& bridge);

// Records the Manager's pause request and tells the pages, on every call.
void set_manager_pause(SvpManagerBridge& bridge, bool paused);

// What the desktop player reports of its playback.
struct SvpPlaybackUpdate {
  bool enabled = false;
  std::optional<std::string> path;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> fps;
  std::optional<double> duration;
  std::optional<bool> paused;
  std::optional<std::string> media_key;
};

// Stores the desktop player's report; one with `enabled` false first switches the filter off
// (so its event still carries the previous media key). Sends no event of its own.
void update_svp_manager_playback(SvpManagerBridge& bridge, const SvpPlaybackUpdate& update);

}  // namespace varnica::playback
