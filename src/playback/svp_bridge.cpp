/*
 * Answers an mpv client's property reads from a shared playback record and switches an
 * interpolation filter on and off. Switching on copies the named script into a private folder
 * under a new revision, commits that copy, updates the record and sends an event; switching off
 * drops the commit, resets the record and sends the counterpart. The transition lock spans each
 * switch, while the playback lock is held only for short steps on the record, so property reads
 * can run between them. Reports from the desktop player overwrite the media part of the record and
 * may switch the filter off first.
 */
#include "playback/svp_bridge.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

namespace varnica::playback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kInvalidParameter = "invalid parameter";
constexpr std::string_view kEnableFailed = "error";
constexpr std::string_view kPropertyUnavailable = "property unavailable";
constexpr std::string_view kRootNotPrivate = "snapshot root is not a private directory";

// A property's value or failure, built in place: json converts from nearly anything, so a
// plain return could not tell the two apart.
Result<json> property_value(json value) {
  return Result<json>(boost::system::in_place_value, std::move(value));
}
Result<json> property_unavailable() {
  return Result<json>(boost::system::in_place_error,
                      Error::other(std::string(kPropertyUnavailable)));
}

// Reads at most kMaxManagerScriptBytes of the file at `path`; a larger file is an error.
Result<std::string> read_manager_script(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Error::io("Cannot open " + path_text(path) + ": " + errno_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io("Cannot read " + path_text(path) + ": " + errno_text(errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked while reading rather than from the file size, so a file that grows meanwhile is
    // caught too. Memory stays within the limit plus one 64 KiB buffer, and a file of exactly
    // 8388608 bytes still passes.
    if (bytes.size() > kMaxManagerScriptBytes) {
      return Error::io(path_text(path) + " is larger than 8 MiB");
    }
  }
}

// The snapshot root opened as a folder: made (0700) when missing; refused unless it is a real
// folder (not a link) of this user that nobody else may enter.
Result<platform::UniqueFd> open_private_root(const fs::path& root) {
  const auto open_root = [&] {
    return platform::UniqueFd(
        ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  platform::UniqueFd dir = open_root();
  if (dir.fd < 0 && errno == ENOENT) {
    // EEXIST means that somebody else made the folder after the first open. That is accepted,
    // since the second open and the checks below judge whatever is there now. Only the last path
    // component is made, so a missing parent is an error.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::io("Cannot create " + path_text(root) + ": " + errno_text(errno));
    }
    dir = open_root();
  }
  if (dir.fd < 0) {
    // A link or a plain file at this path ends in one of these two codes and gets the same text as
    // a folder with the wrong owner or mode.
    if (errno == ELOOP || errno == ENOTDIR) return Error::io(std::string(kRootNotPrivate));
    return Error::io("Cannot open " + path_text(root) + ": " + errno_text(errno));
  }
  struct stat st {};
  // Owner and mode are read from the open descriptor, not from the path. The snapshot is later
  // written relative to that descriptor, so the folder checked is the folder used, even if the
  // path is renamed in between.
  if (::fstat(dir.fd, &st) != 0) {
    return Error::io("Cannot read " + path_text(root) + ": " + errno_text(errno));
  }
  // Any permission bit for group or others is refused: 0700 passes, while 0750 leaves 050 under
  // the mask and fails.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Error::io(std::string(kRootNotPrivate));
  }
  return dir;
}

// write may take only part of the bytes, so the rest is offered again until nothing is left; an
// empty text succeeds without a call.
Result<void> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::io(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Writes `bytes` to `name` in `dir` through "<name>.tmp-<pid>" and a rename; the temporary
// file does not outlive a failure.
Result<void> write_snapshot_file(int dir, const std::string& name, std::string_view bytes) {
  // The pid keeps two processes from sharing a temporary file; within one process the store's
  // lock, held by the caller, does that. A leftover of the same name is truncated by the open
  // below.
  const std::string temp = fmt::format("{}.tmp-{}", name, ::getpid());
  const auto written = [&]() -> Result<void> {
    platform::UniqueFd out(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return Error::io("Cannot create " + temp + ": " + errno_text(errno));
    VARNICA_TRY_VOID(write_fully(out.fd, bytes));
    // Closed by hand because some file systems report a failed write only at close. release()
    // gives up the descriptor first, so the destructor does not close it a second time.
    if (::close(out.release()) != 0)
      return Error::io("Cannot write " + temp + ": " + errno_text(errno));
    // The rename stays inside one folder and is atomic, so the final name never shows a
    // half-written script.
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      return Error::io("Cannot move " + temp + " to " + name + ": " + errno_text(errno));
    }
    return ok();
  }();
  // Also reached when the temporary file could not be created; the result of the removal is
  // ignored, so the first error is the one returned.
  if (!written) ::unlinkat(dir, temp.c_str(), 0);
  return written;
}

// Every object of a property value is written with its keys in ascending order, which json
// does on its own; a value that is not finite is written as null.
json finite_number(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

json manager_video_params(const ManagerPlaybackState& p) {
  // A height of 0, as before the first report, gives 1.0 instead of a division by zero; 1920 by
  // 1080 gives about 1.778.
  const double aspect = p.height == 0 ? 1.0 : double(p.width) / double(p.height);
  return json{{"pixelformat", "yuv420p"},
              {"w", p.width},
              {"h", p.height},
              {"dw", p.width},
              {"dh", p.height},
              {"crop-x", 0},
              {"crop-y", 0},
              {"crop-w", p.width},
              {"crop-h", p.height},
              {"average-bpp", 12},
              {"aspect", finite_number(aspect)},
              {"par", 1.0},
              {"sar", finite_number(aspect)},
              {"colormatrix", "bt.709"},
              {"colorlevels", "limited"},
              {"primaries", "bt.709"},
              {"gamma", "bt.1886"},
              {"sig-peak", 0.0},
              {"light", "display"},
              {"chroma-location", "mpeg2/4/h264"},
              {"stereo-in", "mono"},
              {"rotate", 0},
              {"alpha", "none"}};
}

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// The properties read from the playback record.
Result<json> playback_property(std::string_view name, const ManagerPlaybackState& p) {
  // "pause" and "vf" come before the check for a playing video, so they have an answer even when
  // nothing plays.
  if (name == "pause") return property_value(p.paused);
  if (name == "vf") {
    if (!p.filter_active) return property_value(json::array());
    return property_value(json::array({{{"name", "vapoursynth"},
                                        {"label", "svp"},
                                        {"params",
                                         {{"file", text_or_null(p.script_path)},
                                          {"buffered-frames", "4"},
                                          {"concurrent-frames", "25"}}}}}));
  }
  // From here on a video is required. The error is the same as for an unknown name, so a client
  // cannot tell the two cases apart.
  if (!p.enabled || !p.path) return property_unavailable();
  if (name == "path") return property_value(*p.path);
  if (name == "duration") return property_value(finite_number(p.duration));
  if (name == "container-fps") return property_value(finite_number(p.fps));
  if (name == "estimated-vf-fps") {
    // The estimate counts only while the filter is on and the value is above 0; otherwise the
    // source rate is reported for both rates.
    return property_value(
        finite_number(p.filter_active && p.estimated_vf_fps > 0 ? p.estimated_vf_fps : p.fps));
  }
  if (name == "video-codec") return property_value("H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10");
  if (name == "video-format") return property_value("h264");
  if (name == "video-params") return property_value(manager_video_params(p));
  if (name == "video-frame-info") {
    return property_value(
        {{"picture-type", "B"}, {"interlaced", false}, {"tff", false}, {"repeat", false}});
  }
  return property_unavailable();
}

void send_event(const SvpManagerBridge& bridge, std::string_view event,
                const ordered_json& payload) {
  // The callback may be unset, in which case the event is dropped.
  if (bridge.host.emit) bridge.host.emit(event, payload.dump());
}

}  // namespace

// The revision counter is left alone, so enabling the same script afterwards writes a new copy
// under a higher number.
void ManagerSnapshotStore::drop_committed() {
  std::lock_guard lock(mutex_);
  committed_->clear();
}

Result<PreparedSnapshot> prepare_manager_snapshot(ManagerSnapshotStore& store,
                                                  const fs::path& script) {
  // Reading and hashing happen before the store is locked, so a slow file does not block other
  // users of the store. Hash and copy come from the same bytes in memory, so they agree even if
  // the script is changed meanwhile.
  const std::string bytes = VARNICA_TRY(read_manager_script(script));
  const std::string sha = hex_encode(sha256(bytes));

  std::lock_guard lock(store.mutex_);
  // Sameness is judged by content, not by path: another file with equal bytes also yields the
  // committed record and uses up no revision.
  if (auto committed = store.committed_->get(); committed && committed->snapshot_sha256 == sha) {
    return PreparedSnapshot{std::move(*committed), false};
  }
  const platform::UniqueFd root = VARNICA_TRY(open_private_root(store.root()));
  // Checked before the increment, which would otherwise wrap to 0 and hand out old revisions
  // again.
  if (store.revision_counter_ == std::numeric_limits<std::uint64_t>::max()) {
    return Error::other("snapshot revision exhausted");
  }
  // Counted before the file is written, so a failed write uses up its number. If revision 5 fails,
  // the next attempt is 6, and revision 4 can no longer be committed.
  const std::uint64_t revision = ++store.revision_counter_;
  const std::string name = fmt::format("graph-{}-{}.vpy", revision, sha);
  VARNICA_TRY_VOID(write_snapshot_file(root.fd, name, bytes));
  SvpManagerSnapshot snapshot;
  snapshot.revision = revision;
  snapshot.snapshot_path = store.root() / name;
  snapshot.snapshot_sha256 = sha;
  // The file exists now but is not yet the committed one; the caller has to pass the record to
  // commit_manager_snapshot.
  return PreparedSnapshot{std::move(snapshot), true};
}

Result<void> commit_manager_snapshot(ManagerSnapshotStore& store,
                                     const SvpManagerSnapshot& snapshot) {
  std::lock_guard lock(store.mutex_);
  // Only the newest revision passes: after 4 and 5 have been prepared, committing 4 fails and the
  // slot keeps its content.
  if (snapshot.revision != store.revision_counter_) {
    return Error::other("snapshot revision was not prepared");
  }
  store.committed_->set(snapshot);
  return ok();
}

// Values that are absent are written as null, so the four keys are present in each payload, in the
// order set here.
void emit_svp_filter_changed(const SvpManagerBridge& bridge, const SvpFilterChange& change) {
  ordered_json payload;
  payload["enabled"] = change.enabled;
  payload["scriptPath"] = change.script_path ? ordered_json(*change.script_path) : nullptr;
  payload["graphRevision"] = change.graph_revision ? ordered_json(*change.graph_revision) : nullptr;
  payload["mediaKey"] = change.media_key ? ordered_json(*change.media_key) : nullptr;
  send_event(bridge, kSvpFilterChangedEvent, payload);
}

Result<json> read_manager_property(std::string_view name, SvpManagerBridge& bridge,
                                   const fs::path& pipe_path) {
  // These do not read the record; the display is asked of the shell with no lock held.
  if (name == "mpv-version") return property_value("mpv v0.41.0");
  if (name == "input-ipc-server") return property_value(path_text(pipe_path));
  if (name == "working-directory") {
    std::error_code ec;
    // The overload with an error code does not throw for a failed lookup, such as a removed
    // folder; the answer is then an empty string.
    const fs::path cwd = fs::current_path(ec);
    return property_value(ec ? std::string() : path_text(cwd));
  }
  if (name == "user-data") {
    return property_value(
        {{"osc", {{"visibility", "auto"}, {"margins", {{"t", 0}, {"l", 0}, {"r", 0}, {"b", 0}}}}}});
  }
  if (name == "display-names") {
    const std::string display =
        bridge.host.main_display_name ? bridge.host.main_display_name() : std::string();
    // The JSON library throws when it writes text that is not UTF-8, so the system's name is
    // converted first.
    return property_value(json::array({utf8_lossy(display)}));
  }
  std::lock_guard lock(bridge.playback_mutex);
  // The lock covers the whole lookup, so a compound value such as "video-params" takes width and
  // height from the same report.
  return playback_property(name, bridge.playback);
}

// Cutting from the right keeps colons inside the path: "/a:b.vpy:4:25" gives "/a:b.vpy". With a
// single colon, "b.vpy:4" gives "b.vpy"; without one the whole text is the path.
std::string manager_script_path(std::string_view rest) {
  const std::size_t last = rest.rfind(':');
  if (last == std::string_view::npos) return std::string(rest);
  // For a colon at position 0, last - 1 would wrap around and the search would find the same colon
  // again; the guard avoids that, and the result is an empty path.
  const std::size_t before = last == 0 ? std::string_view::npos : rest.rfind(':', last - 1);
  return std::string(rest.substr(0, before == std::string_view::npos ? last : before));
}

// A script with "rate:{num:5,den:2}" and a source at 24 gives 5 * 24 / 2 = 60.
double estimate_vf_fps(std::string_view script, double fps) {
  if (!is_valid_utf8(script)) return fps;
  constexpr std::string_view kRate = "rate:{num:";
  constexpr std::string_view kDen = ",den:";
  const auto digits = [](std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return n;
  };
  // A match that does not fit the exact form is skipped and the search goes on one character
  // later. The form allows no spaces, so "rate:{num:2, den:1}" does not count.
  for (std::size_t at = script.find(kRate); at != std::string_view::npos;
       at = script.find(kRate, at + 1)) {
    std::string_view rest = script.substr(at + kRate.size());
    const std::size_t num_len = digits(rest);
    if (num_len == 0 || !rest.substr(num_len).starts_with(kDen)) continue;
    const std::string_view num = rest.substr(0, num_len);
    rest.remove_prefix(num_len + kDen.size());
    const std::size_t den_len = digits(rest);
    if (den_len == 0 || !rest.substr(den_len).starts_with("}")) continue;
    double n = 0, d = 0;
    std::from_chars(num.data(), num.data() + num.size(), n);
    std::from_chars(rest.data(), rest.data() + den_len, d);
    // The first well-formed rate decides, even when its denominator is 0; later ones are not
    // tried.
    return d > 0 && fps > 0 ? n * fps / d : fps;
  }
  return fps;
}

Result<void> enable_manager_graph(std::string_view filter_text, SvpManagerBridge& bridge) {
  const auto fail = [] { return Error::other(std::string(kEnableFailed)); };
  if (!filter_text.starts_with(kManagerFilterPrefix)) {
    return Error::other(std::string(kInvalidParameter));
  }
  const std::string script = manager_script_path(filter_text.substr(kManagerFilterPrefix.size()));
  std::error_code ec;
  // With an error code, a missing or unreachable path gives false instead of an exception, so it
  // ends as an invalid parameter.
  if (!fs::is_regular_file(fs::path(script), ec)) {
    return Error::other(std::string(kInvalidParameter));
  }

  // Taken after the checks of the text, so an invalid request fails without waiting for a running
  // transition.
  std::lock_guard transition(bridge.transition_mutex);
  auto prepared = prepare_manager_snapshot(bridge.snapshots, script);
  if (!prepared) return fail();
  // The same bytes are already committed. If the filter is on there is nothing to do; if it is
  // off, the steps below mark it active again and skip the commit.
  if (!prepared->is_new) {
    std::lock_guard lock(bridge.playback_mutex);
    if (bridge.playback.filter_active) return ok();
  }
  std::optional<std::string> media_key;
  {
    std::lock_guard lock(bridge.playback_mutex);
    // Committing inside the playback lock follows the lock order, with the store's lock innermost.
    // A failure returns before the record is touched, so the filter is never marked active without
    // its commit.
    if (prepared->is_new && !commit_manager_snapshot(bridge.snapshots, prepared->snapshot)) {
      return fail();
    }
    ManagerPlaybackState& p = bridge.playback;
    p.filter_active = true;
    p.script_path = script;
    const double fps = p.fps;
    // The rate is taken from the private copy, because the Manager may have rewritten its own file
    // since. If the copy cannot be read, the source rate is used and enabling still succeeds.
    const auto copy = read_manager_script(prepared->snapshot.snapshot_path);
    p.estimated_vf_fps = copy ? estimate_vf_fps(*copy, fps) : fps;
    media_key = p.media_key;
  }
  log_info(kSvpBridgeLogTarget,
           fmt::format("[SVPManager] enabling Manager graph revision {} from {}",
                       prepared->snapshot.revision, script));
  // Sent after the playback lock is released but under the transition lock, so events leave in the
  // order of the transitions. The emit callback must therefore not enable or disable the filter on
  // this same thread: the mutex is not recursive.
  emit_svp_filter_changed(bridge, {true, script, prepared->snapshot.revision, media_key});
  return ok();
}

void disable_svp_filter(SvpManagerBridge& bridge) {
  std::lock_guard transition(bridge.transition_mutex);
  {
    std::lock_guard lock(bridge.playback_mutex);
    // The answer stays valid after this lock is released, since filter_active is only written by
    // holders of the transition lock.
    if (!bridge.playback.filter_active) return;
  }
  // Dropped before the record changes, so for a moment a property read can still show the filter
  // as on while no snapshot is committed.
  bridge.snapshots.drop_committed();
  std::optional<std::string> media_key;
  {
    std::lock_guard lock(bridge.playback_mutex);
    ManagerPlaybackState& p = bridge.playback;
    p.filter_active = false;
    p.script_path.reset();
    p.estimated_vf_fps = p.fps;
    media_key = p.media_key;
  }
  log_info(kSvpBridgeLogTarget, "[SVPManager] disabling interpolation filter");
  emit_svp_filter_changed(bridge, {false, std::nullopt, std::nullopt, media_key});
}

// Takes no transition lock, as the filter is not touched. The record changes before the event is
// sent, so a following read of "pause" sees the new value even if the page has not reacted yet.
void set_manager_pause(SvpManagerBridge& bridge, bool paused) {
  std::optional<std::string> media_key;
  {
    std::lock_guard lock(bridge.playback_mutex);
    bridge.playback.paused = paused;
    media_key = bridge.playback.media_key;
  }
  ordered_json payload;
  payload["paused"] = paused;
  payload["mediaKey"] = media_key ? ordered_json(*media_key) : nullptr;
  send_event(bridge, kSvpSetPausedEvent, payload);
}

void update_svp_manager_playback(SvpManagerBridge& bridge, const SvpPlaybackUpdate& update) {
  // Must run before the playback lock is taken, because disable_svp_filter locks the same mutex
  // itself.
  if (!update.enabled) disable_svp_filter(bridge);
  std::lock_guard lock(bridge.playback_mutex);
  ManagerPlaybackState& p = bridge.playback;
  p.enabled = update.enabled;
  p.path = update.enabled ? update.path : std::nullopt;
  p.media_key = update.enabled ? update.media_key : std::nullopt;
  // A report replaces the earlier one completely: a field left out falls back to its default and
  // does not keep the last value. A missing pause state counts as paused.
  p.width = update.width.value_or(0);
  p.height = update.height.value_or(0);
  p.fps = update.fps.value_or(0.0);
  p.duration = update.duration.value_or(0.0);
  p.paused = update.paused.value_or(true);
  // A report with a playing video leaves the estimate as it was set when the filter was switched.
  if (!update.enabled) p.estimated_vf_fps = p.fps;
}

}  // namespace varnica::playback
