/*
 * Answers the page's commands by name: dispatch_ipc_command finds the entry in kCommands, runs its
 * body at once, on the blocking pool or on a thread of its own, and hands the result to the
 * responder. A body reads its arguments through IpcArgs, gets shared objects from the shell with
 * managed, and returns JSON or an error, which run turns into an IpcAnswer. The native video
 * commands keep three things in step: the state that answers the page, the mpv player and the
 * surface it draws into. Player and surface are used as a pair; when either is missing, a command
 * answers from the state alone or fails.
 */
#include "shell/ipc_dispatcher.hpp"

#include "app/state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "playback/direct_file.hpp"
#include "playback/native_player.hpp"
#include "playback/native_video.hpp"
#include "playback/svp_bridge.hpp"
#include "shell/commands/desktop.hpp"
#include "shell/commands/remote.hpp"
#include "shell/lifecycle.hpp"
#include "shell/paired_credentials.hpp"
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <thread>

namespace varnica::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Body = Result<ordered_json> (*)(Shell&, const IpcArgs&);

constexpr const char* kDirectFileTarget = "varnica_lib::direct_file";
constexpr const char* kNativeTarget = "varnica_lib::native_video::commands";
constexpr const char* kNotOnThisPlatform = " is not implemented on this platform";

// Looks up a shared object by its type. A null pointer becomes an error that names the field and
// the command, so a body can use the result without a check of its own. The shared pointer keeps
// the object alive while the body runs, even on another thread.
template <class T>
Result<std::shared_ptr<T>> managed(Shell& shell, const IpcArgs& args, std::string_view field) {
  if (auto value = shell.state<T>()) return value;
  return Error::other(fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, args.command()));
}

Result<ordered_json> fail(std::string_view what) {
  return Error::other(std::string(what) + kNotOnThisPlatform);
}

// An enumeration argument by its JSON name.
template <class Enum>
Result<Enum> mode_arg(const IpcArgs& args, std::string_view key,
                      std::optional<Enum> (*from_name)(std::string_view),
                      std::string_view expected) {
  // record refuses a null before the string test, so a null mode reads "expected a record" while a
  // number reads "expected enum".
  const json v = VARNICA_TRY(args.record(key));
  if (!v.is_string())
    return Error::other(args.invalid(key, "invalid type: " + json_kind(v) + ", expected enum"));
  // The name must match what from_name knows. An unknown one is quoted back with the list from the
  // caller: "zoom" as a display mode gives "unknown variant `zoom`, expected one of `fit`, `fill`,
  // `original`".
  if (auto mode = from_name(v.get_ref<const std::string&>())) return *mode;
  return Error::other(args.invalid(key, fmt::format("unknown variant `{}`, expected one of {}",
                                                    v.get<std::string>(), expected)));
}

Result<ordered_json> file_answer(const playback::DirectMediaFile& file) {
  // A file path may hold bytes that are not UTF-8, and the JSON library throws when it writes such
  // a string. Checking here turns that into an ordinary error for the page.
  if (!is_valid_utf8(file.file_path)) return Error::other("path contains invalid UTF-8 characters");
  return json_result<ordered_json>(playback::serialize_direct_media_file(file));
}

// ---- the bodies, in the command table's order ----

Result<ordered_json> quit_app(Shell& shell, const IpcArgs&) {
  shutdown_cleanup(shell);
  return json_result<ordered_json>(ordered_json());
}

Result<ordered_json> backend_nothing(Shell&, const IpcArgs&) {
  return json_result(ordered_json());
}

// The orderly shutdown, after which the program runs again: the answer goes first.
Result<ordered_json> backend_restart(Shell& shell, const IpcArgs& args) {
  const auto restart = VARNICA_TRY(managed<RestartFlag>(shell, args, "restart"));
  // Set before the shutdown starts, so the shutdown cannot get ahead of the flag.
  restart->value = true;
  start_shutdown(shell);
  return json_result(ordered_json());
}

// `running`, `healthy` and `mode` are constants: this answers for a server in the same process.
// Whether that server is ready yet is told by backend_health_check. The data directory goes
// through utf8_lossy because the answer must be valid UTF-8 whatever the path holds.
Result<ordered_json> backend_status(Shell& shell, const IpcArgs& args) {
  const auto state = VARNICA_TRY(managed<app::AppState>(shell, args, "state"));
  return json_result<ordered_json>(
      ordered_json{{"running", true},
                   {"port", state->port},
                   {"healthy", true},
                   {"mode", "embedded"},
                   {"data_dir", utf8_lossy(state->data_dir().native())}});
}

Result<ordered_json> backend_health_check(Shell& shell, const IpcArgs& args) {
  const auto state = VARNICA_TRY(managed<app::AppState>(shell, args, "state"));
  return json_result<ordered_json>(ordered_json(state->server_ready.load()));
}

Result<ordered_json> backend_get_port(Shell& shell, const IpcArgs& args) {
  const auto state = VARNICA_TRY(managed<app::AppState>(shell, args, "state"));
  return json_result<ordered_json>(ordered_json(state->port));
}

Result<ordered_json> backend_get_local_ip(Shell&, const IpcArgs&) {
  return json_result<ordered_json>(ordered_json("127.0.0.1"));
}

Result<ordered_json> backend_get_network_settings(Shell&, const IpcArgs&) {
  return json_result<ordered_json>(
      ordered_json{{"local_network_enabled", false}, {"public_network_enabled", false}});
}

Result<ordered_json> show_in_folder(Shell& shell, const IpcArgs& args) {
  // The argument is read before the state is looked up, so a bad call is reported as such even
  // when the state is missing. Most bodies below keep this order.
  const std::string path = VARNICA_TRY(args.text("path"));
  const auto state = VARNICA_TRY(managed<app::AppState>(shell, args, "state"));
  // The window's page is the local user, under the family lock like any other viewer.
  const auto viewer = services::Viewer::of("127.0.0.1", state->family_mode_locked.load());
  VARNICA_TRY_VOID(commands::show_in_folder(state->libraries, viewer, path));
  return json_result<ordered_json>(ordered_json());
}

Result<ordered_json> copy_image_to_clipboard(Shell& shell, const IpcArgs& args) {
  const std::string url = VARNICA_TRY(args.text("imageUrl"));
  return commands::copy_image_to_clipboard(shell, url);
}

Result<ordered_json> show_image_context_menu(Shell&, const IpcArgs& args) {
  const json options = VARNICA_TRY(args.record("options"));
  // The check returns a text when the options are wrong and nothing when they are right; the text
  // becomes the detail of the usual refusal.
  if (auto fault = commands::context_menu_options_fault(options))
    return Error::other(args.invalid("options", *fault));
  commands::show_image_context_menu();
  return json_result<ordered_json>(ordered_json());
}

Result<ordered_json> test_remote_server(Shell&, const IpcArgs& args) {
  const std::string url = VARNICA_TRY(args.text("url"));
  return commands::test_remote_server(url);
}

Result<ordered_json> verify_remote_handshake(Shell&, const IpcArgs& args) {
  const std::string url = VARNICA_TRY(args.text("url"));
  const std::string nonce = VARNICA_TRY(args.text("nonce"));
  return commands::verify_remote_handshake(url, nonce);
}

Result<ordered_json> set_remote_proxy(Shell& shell, const IpcArgs& args) {
  // All three may be absent or null, which passes an empty optional on. They are read before
  // anything is changed, so a wrong `token` leaves the proxy as it was.
  auto url = VARNICA_TRY(args.optional_text("url"));
  auto fallback = VARNICA_TRY(args.optional_text("fallbackUrl"));
  auto token = VARNICA_TRY(args.optional_text("token"));
  const auto state = VARNICA_TRY(managed<app::AppState>(shell, args, "state"));
  commands::set_remote_proxy(*state->remote_server, std::move(url), std::move(fallback),
                             std::move(token));
  return json_result<ordered_json>(ordered_json());
}

// Waits on its own thread until the file dialog has answered, so it must stay a Task in the table:
// run at once it would hold up the event loop for as long as the dialog is open.
Result<ordered_json> pick_direct_media_file(Shell& shell, const IpcArgs& args) {
  const auto state = VARNICA_TRY(managed<app::AppState>(shell, args, "state"));
  std::promise<FileChoice> chosen;
  auto outcome = chosen.get_future();
  // The callback refers to the promise on this stack, so it must be called once and while this
  // body still waits. A second call would throw in set_value, and no call at all would leave the
  // body waiting for good.
  shell.pick_file({"Media files", playback::direct_media_extensions()},
                  [&chosen](FileChoice choice) { chosen.set_value(std::move(choice)); });
  const FileChoice choice = outcome.get();
  // There are two layers: an error means the dialog failed, while an empty choice inside a success
  // means no file was picked and answers null.
  if (!choice) return choice.error();
  if (!*choice) return json_result<ordered_json>(ordered_json());
  auto file = VARNICA_TRY(playback::validate_media_path(**choice));
  // The file is registered with direct_files before it is answered; release_direct_media_file
  // later gives it up by its token.
  playback::attach_token(state->direct_files, file);
  return file_answer(file);
}

Result<ordered_json> get_app_version(Shell&, const IpcArgs&) {
  constexpr std::string_view kVersion = VARNICA_VERSION;
  // A build that sets an empty version answers with the fixed one instead, so the page does not
  // get an empty string.
  return json_result<ordered_json>(
      ordered_json(kVersion.empty() ? "2.0.5" : std::string(kVersion)));
}

Result<ordered_json> take_startup_media_file(Shell& shell, const IpcArgs& args) {
  // Both objects are looked up before the slot is emptied. The other way round, a missing state
  // would lose the file that had been taken.
  const auto slot = VARNICA_TRY(managed<playback::StartupMediaSlot>(shell, args, "slot"));
  const auto state = VARNICA_TRY(managed<app::AppState>(shell, args, "state"));
  auto file = slot->take();
  if (!file) return json_result<ordered_json>(ordered_json());
  playback::attach_token(state->direct_files, *file);
  log_info(kDirectFileTarget, "[DirectFile] opening startup media " + file->filename);
  return file_answer(*file);
}

Result<ordered_json> release_direct_media_file(Shell& shell, const IpcArgs& args) {
  const std::string token = VARNICA_TRY(args.text("token"));
  const auto state = VARNICA_TRY(managed<app::AppState>(shell, args, "state"));
  // The page gets null whatever the release finds under the token.
  state->direct_files.release(token);
  return json_result<ordered_json>(ordered_json());
}

Result<ordered_json> report_direct_file_stage(Shell&, const IpcArgs& args) {
  const std::string stage = VARNICA_TRY(args.text("stage"));
  log_info(kDirectFileTarget, "[DirectFile] frontend " + stage);
  return json_result<ordered_json>(ordered_json());
}

// The page's playback report: an object of its keys (absent ones null, others ignored) or an
// array of its eight values in order.
Result<playback::SvpPlaybackUpdate> svp_playback_update(const IpcArgs& args) {
  // A null update is refused here, so what follows sees an array, an object or a wrong type.
  const json v = VARNICA_TRY(args.record("update"));
  const auto bad = [&](std::string_view detail) {
    return Error::other(args.invalid("update", detail));
  };
  const auto expected = [&](const json& field, std::string_view what) {
    return bad("invalid type: " + json_kind(field) + ", expected " + std::string(what));
  };
  // The order matters twice: it is the order of the array form, and the indexes of f below rely on
  // it. f[0] is `enabled`, f[6] is `paused` and f[7] is `mediaKey`, so a new key must not shift
  // the others.
  constexpr std::array<const char*, 8> kKeys = {"enabled", "path",     "width",  "height",
                                                "fps",     "duration", "paused", "mediaKey"};
  // Starts as eight nulls, and null stands for absent from here on.
  std::array<json, 8> f;
  if (v.is_array()) {
    // The array form has no names to tell which value is missing, so it must have all eight; seven
    // values give "invalid length 7".
    if (v.size() != kKeys.size()) {
      return bad(fmt::format("invalid length {}, expected struct SvpPlaybackUpdate with 8 elements",
                             v.size()));
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) f[i] = v[i];
  } else if (v.is_object()) {
    // The one key an object must have. Without this test its absence would show up below as a null
    // that is not a boolean, which is a less helpful text.
    if (!v.contains("enabled")) return bad("missing field `enabled`");
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto it = v.find(kKeys[i]); it != v.end()) f[i] = *it;
  } else {
    return expected(v, "struct SvpPlaybackUpdate");
  }

  playback::SvpPlaybackUpdate update;
  // Unlike the other fields, `enabled` may not be null. The checks stop at the first fault and do
  // not follow the key order: `mediaKey` is tested together with `path`, before `width`.
  if (!f[0].is_boolean()) return expected(f[0], "a boolean");
  update.enabled = f[0].get<bool>();
  for (auto [field, out] : {std::pair{&f[1], &update.path}, std::pair{&f[7], &update.media_key}}) {
    // Null leaves the field of the update at its default; the loops below do the same.
    if (field->is_null()) continue;
    if (!field->is_string()) return expected(*field, "a string");
    *out = field->get<std::string>();
  }
  for (auto [field, out] : {std::pair{&f[2], &update.width}, std::pair{&f[3], &update.height}}) {
    if (field->is_null()) continue;
    if (!field->is_number_integer()) return expected(*field, "u32");
    // Unsigned and signed values are compared in their own type, since 18446744073709551615 read
    // as signed would be -1. A width of 1920 passes, while -1 and 4294967296 are refused as
    // "invalid value".
    const bool fits = field->is_number_unsigned() ? field->get<std::uint64_t>() <= UINT32_MAX
                                                  : field->get<std::int64_t>() >= 0 &&
                                                        field->get<std::int64_t>() <= UINT32_MAX;
    if (!fits) return bad("invalid value: " + json_kind(*field) + ", expected u32");
    *out = static_cast<std::uint32_t>(field->get<std::uint64_t>());
  }
  for (auto [field, out] : {std::pair{&f[4], &update.fps}, std::pair{&f[5], &update.duration}}) {
    if (field->is_null()) continue;
    // Whole numbers count too, so an fps of 24 is read as 24.0.
    if (!field->is_number()) return expected(*field, "f64");
    *out = field->get<double>();
  }
  if (!f[6].is_null()) {
    if (!f[6].is_boolean()) return expected(f[6], "a boolean");
    update.paused = f[6].get<bool>();
  }
  return update;
}

Result<ordered_json> update_svp_manager_playback(Shell& shell, const IpcArgs& args) {
  const auto update = VARNICA_TRY(svp_playback_update(args));
  // Looked up after the whole report has been read, so a faulty report does not reach the bridge
  // even in part.
  const auto bridge = VARNICA_TRY(managed<playback::SvpManagerBridge>(shell, args, "bridge"));
  playback::update_svp_manager_playback(*bridge, update);
  return json_result<ordered_json>(ordered_json());
}

Result<ordered_json> load_paired_server_credentials(Shell& shell, const IpcArgs& args) {
  const auto store = VARNICA_TRY(managed<PairedServerCredentials>(shell, args, "app"));
  return json_result<ordered_json>(ordered_json(VARNICA_TRY(store->load())));
}

Result<ordered_json> store_paired_server_credentials(Shell& shell, const IpcArgs& args) {
  // Read with value and not record, so a null gets through and is left for the store to judge; a
  // missing key is still refused.
  const json credentials = VARNICA_TRY(args.value("credentials"));
  const auto store = VARNICA_TRY(managed<PairedServerCredentials>(shell, args, "app"));
  VARNICA_TRY_VOID(store->store(credentials));
  return json_result<ordered_json>(ordered_json());
}

// The native video state under the field name these commands share in their errors.
Result<std::shared_ptr<playback::NativeVideoState>> native(Shell& shell, const IpcArgs& args) {
  return managed<playback::NativeVideoState>(shell, args, "state");
}

// The window's native player and the surface it draws into, when the shell has both.
struct NativeRenderer {
  std::shared_ptr<playback::NativePlayer> player;
  std::shared_ptr<VideoSurface> surface;
};
std::optional<NativeRenderer> native_renderer(Shell& shell) {
  auto player = shell.state<playback::NativePlayer>();
  auto surface = shell.video_surface();
  // One without the other is of no use: the player needs a window to draw into. Callers can
  // therefore test the optional once and use both pointers.
  if (!player || !surface) return std::nullopt;
  return NativeRenderer{std::move(player), std::move(surface)};
}

// Sets one mpv property per pair, then `change` on the playback block; the state's answer.
Result<ordered_json> drive_player(Shell& shell, const IpcArgs& args, const NativeRenderer& renderer,
                                  std::initializer_list<std::pair<const char*, json>> properties,
                                  const std::function<void(playback::NativePlayback&)>& change) {
  // Looked up before the first property is set, so a missing state leaves the player untouched.
  // The properties then go out in order and the first failure ends the call: earlier ones stay
  // set, and the state is not updated. What the state reports thus follows what the player
  // accepted.
  const auto state = VARNICA_TRY(native(shell, args));
  for (const auto& [name, value] : properties)
    VARNICA_TRY_VOID(renderer.player->set_property(name, value));
  return json_result<ordered_json>(state->update_playback(std::nullopt, change));
}

Result<ordered_json> native_video_capabilities(Shell& shell, const IpcArgs& args) {
  const auto caps = VARNICA_TRY(native(shell, args))->capabilities();
  log_info(kNativeTarget,
           fmt::format("[NativeVideo] capabilities desktop={} available={} "
                       "safe_mode={}",
                       caps.desktop_shell, caps.native_renderer_available, caps.safe_mode));
  return json_result<ordered_json>(playback::capabilities_json(caps));
}

Result<ordered_json> native_video_open(Shell& shell, const IpcArgs& args) {
  const std::int64_t item = VARNICA_TRY(args.int64("itemId"));
  std::string path = VARNICA_TRY(args.text("path"));
  const double resume = VARNICA_TRY(args.number("resumePosition"));
  const auto state = VARNICA_TRY(native(shell, args));
  // The state goes first, because its answer decides what happens to the player: whether it is
  // needed, under which generation and from which position. Without a renderer that answer is all
  // there is to do.
  ordered_json answer = state->open(item, resume);
  const auto renderer = native_renderer(shell);
  if (!renderer) return json_result<ordered_json>(std::move(answer));
  // A new generation ends the player of the last one.
  renderer->player->stop();
  // Any other presentation does without the native player, so its surface must not stay over the
  // page.
  if (answer["presentation"] != "preparing_native") {
    renderer->surface->hide();
    return json_result<ordered_json>(std::move(answer));
  }
  const auto generation = answer["generation"].get<std::uint64_t>();
  const auto window = renderer->surface->show();
  // The state already expects a player for this generation. Reporting the failure to it puts it
  // right, and the page gets that new answer as a success rather than an error.
  if (!window) {
    log_warn(kNativeTarget, "[NativeVideo] no surface for the player: " + window.error().message);
    return json_result<ordered_json>(state->renderer_failed(generation));
  }
  // The generation ties this player to the state's answer, so later calls can name the one they
  // mean. The start position comes from the answer, not from the request, so that page and player
  // agree on it.
  renderer->player->start(generation, std::move(path), answer["position"].get<double>(), *window);
  return json_result<ordered_json>(std::move(answer));
}

Result<ordered_json> native_video_show_image(Shell& shell, const IpcArgs& args) {
  const std::int64_t item = VARNICA_TRY(args.int64("itemId"));
  // The state changes first; the player is then stopped without naming a generation, since an
  // image needs none of them.
  const auto answer = VARNICA_TRY(native(shell, args))->show_image(item);
  if (const auto renderer = native_renderer(shell)) {
    renderer->player->stop();
    renderer->surface->hide();
  }
  return json_result<ordered_json>(answer);
}

Result<ordered_json> native_video_first_frame(Shell& shell, const IpcArgs& args) {
  const std::uint64_t generation = VARNICA_TRY(args.uint64("generation"));
  // Passes the page's generation to the state and touches neither player nor surface.
  return json_result<ordered_json>(VARNICA_TRY(native(shell, args))->first_frame(generation));
}

// The page gave up on the player of `generation`: it stops too.
Result<ordered_json> native_video_renderer_failed(Shell& shell, const IpcArgs& args) {
  const std::uint64_t generation = VARNICA_TRY(args.uint64("generation"));
  const auto answer = VARNICA_TRY(native(shell, args))->renderer_failed(generation);
  // A null answer leaves the player and the surface alone. Otherwise the stop names the
  // generation, so the request is tied to the player the page gave up on.
  if (const auto renderer = native_renderer(shell); renderer && !answer.is_null()) {
    renderer->player->stop(generation);
    renderer->surface->hide();
  }
  return json_result<ordered_json>(answer);
}

Result<ordered_json> native_video_release_viewport(Shell& shell, const IpcArgs& args) {
  const std::uint64_t generation = VARNICA_TRY(args.uint64("generation"));
  // The surface is hidden only when stop reports true for this generation. A release that comes
  // late, after another video was opened, thus does not hide the surface under the new one.
  if (const auto renderer = native_renderer(shell); renderer && renderer->player->stop(generation))
    renderer->surface->hide();
  return json_result<ordered_json>(ordered_json(false));
}

// The arguments are read for their checks alone and then dropped, so a malformed call gets its
// argument error before the platform one.
Result<ordered_json> native_video_set_interpolation(Shell&, const IpcArgs& args) {
  (void)VARNICA_TRY(args.text("engine"));
  (void)VARNICA_TRY(args.optional_text("preset"));
  (void)VARNICA_TRY(args.uint32("targetFps"));
  return fail("native interpolation");
}

// The same boolean goes to mpv as `pause` and into the playback block. With no renderer there is
// nothing to pause, and the call fails.
Result<ordered_json> native_video_set_paused(Shell& shell, const IpcArgs& args) {
  const bool paused = VARNICA_TRY(args.boolean("paused"));
  if (const auto renderer = native_renderer(shell))
    return drive_player(shell, args, *renderer, {{"pause", paused}},
                        [&](playback::NativePlayback& p) { p.paused = paused; });
  return fail("native video playback");
}

Result<ordered_json> native_video_set_muted(Shell& shell, const IpcArgs& args) {
  const bool muted = VARNICA_TRY(args.boolean("muted"));
  if (const auto renderer = native_renderer(shell))
    return drive_player(shell, args, *renderer, {{"mute", muted}},
                        [&](playback::NativePlayback& p) { p.muted = muted; });
  return fail("native video playback");
}

// The page's scale has 1 as full volume: 0.5 is sent to mpv as 50, while the state keeps 0.5 for
// the page. The range is not limited here, so 1.5 goes out as 150.
Result<ordered_json> native_video_set_volume(Shell& shell, const IpcArgs& args) {
  const double volume = VARNICA_TRY(args.number("volume"));
  // JSON has no form for infinity or NaN; the library would write one as null.
  if (!std::isfinite(volume)) return Error::other("native video volume must be finite");
  // mpv counts volume in percent.
  if (const auto renderer = native_renderer(shell))
    return drive_player(shell, args, *renderer, {{"volume", volume * 100}},
                        [&](playback::NativePlayback& p) { p.volume = volume; });
  return fail("native video playback");
}

// Speed is a plain factor in both places, so unlike volume it needs no conversion: 1.5 is sent and
// kept as 1.5.
Result<ordered_json> native_video_set_speed(Shell& shell, const IpcArgs& args) {
  const double speed = VARNICA_TRY(args.number("speed"));
  if (!std::isfinite(speed)) return Error::other("native video speed must be finite");
  if (const auto renderer = native_renderer(shell))
    return drive_player(shell, args, *renderer, {{"speed", speed}},
                        [&](playback::NativePlayback& p) { p.speed = speed; });
  return fail("native video playback");
}

// Reads the whole request before the surface is placed, so a bad field does not move it halfway.
// Keys other than the five read here are ignored.
Result<ordered_json> native_video_set_viewport(Shell& shell, const IpcArgs& args) {
  const json request = VARNICA_TRY(args.record("request"));
  const auto bad = [&](std::string detail) {
    return Error::other(args.invalid("request", detail));
  };
  if (!request.is_object())
    return bad("invalid type: " + json_kind(request) + ", expected struct NativeViewportRequest");
  // Filled in the order of the names in the loop, which is the order place takes them in.
  std::array<int, 4> rect{};
  for (std::size_t i = 0; const char* field : {"x", "y", "width", "height"}) {
    const auto it = request.find(field);
    if (it == request.end()) return bad(fmt::format("missing field `{}`", field));
    // Split by sign for the same reason as in the playback report: a huge unsigned value must not
    // be read as a small negative one. Negative positions are allowed, so -20 passes; 2147483648
    // is refused, here under "invalid type".
    const bool fits = it->is_number_integer() &&
                      (it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT32_MAX
                                                : it->get<std::int64_t>() >= INT32_MIN &&
                                                      it->get<std::int64_t>() <= INT32_MAX);
    if (!fits) return bad("invalid type: " + json_kind(*it) + ", expected i32");
    rect[i++] = it->get<int>();
  }
  const auto visible = request.find("visible");
  if (visible == request.end()) return bad("missing field `visible`");
  if (!visible->is_boolean())
    return bad("invalid type: " + json_kind(*visible) + ", expected a boolean");
  // Asked for after the checks, so a malformed request is told apart from a platform without a
  // viewport.
  const auto renderer = native_renderer(shell);
  if (!renderer) return fail("native viewport host");
  renderer->surface->place(rect[0], rect[1], rect[2], rect[3], visible->get<bool>());
  return json_result<ordered_json>(VARNICA_TRY(native(shell, args))->playback_state());
}

Result<ordered_json> native_video_set_display_mode(Shell& shell, const IpcArgs& args) {
  const auto mode = VARNICA_TRY(
      mode_arg(args, "mode", playback::native_display_mode_from_name, "`fit`, `fill`, `original`"));
  const auto state = VARNICA_TRY(native(shell, args));
  const auto renderer = native_renderer(shell);
  if (!renderer) {
    // The mode is recorded even though the call then fails, so the state knows the choice without
    // a player to apply it.
    state->set_display_mode(mode);
    return Error::other("native display modes are not implemented on this platform");
  }
  // Fill crops to cover the viewport; original shows the video's own pixels.
  using playback::NativeDisplayMode;
  // Both properties are sent for each mode, so nothing is left over from the one before: fit sends
  // 0.0 and "no", fill 1.0 and "no", original 0.0 and "yes". Sending just the one that matters
  // would keep the picture cropped after a change from fill to original.
  return drive_player(shell, args, *renderer,
                      {{"panscan", mode == NativeDisplayMode::Fill ? 1.0 : 0.0},
                       {"video-unscaled", mode == NativeDisplayMode::Original ? "yes" : "no"}},
                      [&](playback::NativePlayback& p) {
                        p.display_mode = playback::native_display_mode_name(mode);
                      });
}

// Changes the state alone, so it works without a renderer. The answer is the capabilities that
// result from the new mode, in the same form native_video_capabilities gives.
Result<ordered_json> native_video_set_desktop_player_mode(Shell& shell, const IpcArgs& args) {
  const auto mode = VARNICA_TRY(mode_arg(args, "mode", playback::desktop_player_mode_from_name,
                                         "`react`, `native`, `native_svp`"));
  return json_result<ordered_json>(
      playback::capabilities_json(VARNICA_TRY(native(shell, args))->set_desktop_player_mode(mode)));
}

// Where a command runs: at once on the event loop, as a task on the blocking pool, or (the
// ways out, which must not wait behind a pool full of long calls) on a thread of its own.
enum class Runs { AtOnce, Task, Thread };
constexpr Runs kAtOnce = Runs::AtOnce, kTask = Runs::Task, kThread = Runs::Thread;

// A row of the command table. The body is a plain function pointer, so it can hold no data of its
// own and must get everything from the shell and the arguments.
struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// The size must match the number of rows. More rows do not compile, but fewer leave blank ones at
// the end, with an empty name that a call with an empty name would match and a null body. A body
// that waits belongs under kTask or kThread, since kAtOnce holds up the caller of
// dispatch_ipc_command.
constexpr std::array<Command, 37> kCommands = {{
    {"quit_app", kThread, quit_app},
    {"backend_start", kTask, backend_nothing},
    {"backend_stop", kTask, backend_nothing},
    {"backend_restart", kThread, backend_restart},
    {"backend_status", kTask, backend_status},
    {"backend_health_check", kTask, backend_health_check},
    {"backend_get_port", kTask, backend_get_port},
    {"backend_get_local_ip", kTask, backend_get_local_ip},
    {"backend_get_network_settings", kTask, backend_get_network_settings},
    {"show_in_folder", kTask, show_in_folder},
    {"copy_image_to_clipboard", kTask, copy_image_to_clipboard},
    {"show_image_context_menu", kTask, show_image_context_menu},
    {"test_remote_server", kTask, test_remote_server},
    {"verify_remote_handshake", kTask, verify_remote_handshake},
    {"set_remote_proxy", kTask, set_remote_proxy},
    {"pick_direct_media_file", kTask, pick_direct_media_file},
    {"get_app_version", kAtOnce, get_app_version},
    {"take_startup_media_file", kAtOnce, take_startup_media_file},
    {"release_direct_media_file", kAtOnce, release_direct_media_file},
    {"report_direct_file_stage", kAtOnce, report_direct_file_stage},
    {"update_svp_manager_playback", kAtOnce, update_svp_manager_playback},
    {"load_paired_server_credentials", kAtOnce, load_paired_server_credentials},
    {"store_paired_server_credentials", kAtOnce, store_paired_server_credentials},
    {"native_video_capabilities", kAtOnce, native_video_capabilities},
    {"native_video_open", kAtOnce, native_video_open},
    {"native_video_show_image", kAtOnce, native_video_show_image},
    {"native_video_first_frame", kAtOnce, native_video_first_frame},
    {"native_video_renderer_failed", kAtOnce, native_video_renderer_failed},
    {"native_video_release_viewport", kAtOnce, native_video_release_viewport},
    {"native_video_set_interpolation", kAtOnce, native_video_set_interpolation},
    {"native_video_set_paused", kAtOnce, native_video_set_paused},
    {"native_video_set_volume", kAtOnce, native_video_set_volume},
    {"native_video_set_speed", kAtOnce, native_video_set_speed},
    {"native_video_set_muted", kAtOnce, native_video_set_muted},
    {"native_video_set_viewport", kAtOnce, native_video_set_viewport},
    {"native_video_set_display_mode", kAtOnce, native_video_set_display_mode},
    {"native_video_set_desktop_player_mode", kAtOnce, native_video_set_desktop_player_mode},
}};

// The pointer goes into a table that lasts as long as the program, so a job may keep it after the
// dispatch has returned.
const Command* find_command(std::string_view name) {
  // Lengths are compared first, so a miss costs no string comparison for most names.
  for (const auto& c : kCommands)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

// The arguments refer to the payload without copying it, so the payload must outlive this call. An
// error is reduced to its message, which is the text the page receives.
IpcAnswer run(const Command& command, Shell& shell, const IpcPayload& payload) {
  const IpcArgs args(command.name, payload);
  auto answer = command.body(shell, args);
  if (!answer) return IpcAnswer::failure(answer.error().message);
  return IpcAnswer::success(std::move(*answer));
}

}  // namespace

// Returns false for an unknown name without calling respond, so the caller still owes the page an
// answer. On true the answer is taken care of: it may have been given before this returns, or come
// later from another thread.
bool dispatch_ipc_command(Shell& shell, std::string_view name, IpcPayload payload,
                          const IpcResponder& respond) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (command->runs == Runs::AtOnce) {
    respond(run(*command, shell, payload));
    return true;
  }
  // Outlives this call, so it takes the payload over and copies the responder instead of keeping
  // the caller's reference. The shell is held by reference and must therefore live until the job
  // has run.
  auto job = [command, &shell, payload = std::move(payload), respond] {
    respond(run(*command, shell, payload));
  };
  // Nobody joins this thread; its one result is the answer it gives through respond.
  if (command->runs == Runs::Thread)
    std::thread(std::move(job)).detach();
  else
    boost::asio::post(shell.runtime().blocking(), std::move(job));
  return true;
}

// Puts the name in as given, without looking it up: "abc" gives "Command abc not found".
std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string command_not_allowed_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

}  // namespace varnica::shell
