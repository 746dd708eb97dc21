/*
 * Connects the web page to the cast add-on: device list, playback, control, settings, and a live
 * status stream. Requests for the add-on go through the shared state.cast service with a context
 * built for that call. Playback checks the file against the watched folders before the service
 * sees it, and the receiver later fetches media by id through serve_cast_media. The status stream
 * is pulled by its reader: each read is answered by a finished poll or by a keep-alive, and a
 * mutex guards the handover between the timers and the blocking pool.
 */
#include "routes/cast/routes.hpp"

#include "addons/catalog.hpp"
#include "addons/info.hpp"
#include "addons/manager.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "core/client_path.hpp"
#include "http/readers.hpp"
#include "http/static_files.hpp"
#include "http/stream_context.hpp"
#include "playback/cast/service.hpp"
#include "playback/watched_path.hpp"
#include "routes/event_stream.hpp"
#include "routes/settings/addon_settings.hpp"
#include "routes/settings/sections.hpp"
#include "routes/state_handler.hpp"
#include "services/file_tracker.hpp"
#include "services/local_ip.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <mutex>

namespace varnica::routes::cast {
namespace {

using nlohmann::json;
namespace pc = playback::cast;

constexpr std::string_view kNotRunning = "Cast addon is not running";

// Built for each call rather than stored, so every call takes a current add-on lookup from the
// manager.
pc::CastContext context_of(app::AppState& state) {
  return {state.addons->lookup(), *state.http_client, *state.transcodes, state.data_dir()};
}

// An add-on without a recorded status counts as not running, as does one in any state other than
// Running.
bool cast_addon_running(const app::AppState& state) {
  const auto status = state.addons->status_of(pc::kCastAddon);
  return status && status->is(varnica::addons::AddonStatus::State::Running);
}

// NotFound "File not found on disk" or ServiceUnavailable "Drive is offline" for a file that
// cannot be read now.
AppResult<void> require_available(const std::string& path) {
  switch (services::check_file_availability(path)) {
    case services::FileStatus::Missing:
      return AppError::not_found("File not found on disk");
    case services::FileStatus::DriveOffline:
      return AppError::service_unavailable("Drive is offline");
    default:
      return {};
  }
}

http::Response answer_of(const pc::AddonAnswer& answer) {
  return http::json_response(answer.body);
}

// The status events of one page: a tick every period (the first at once; late ticks follow
// each other without waiting), each polled on the blocking pool. While a tick is held up (a
// busy blocking pool, a slow add-on) a keep-alive comment goes out after each keep-alive
// period of silence, so proxies and browsers keep the stream; the tick's event follows when
// it is ready.
class CastStatusBody final : public http::StreamBody,
                             public std::enable_shared_from_this<CastStatusBody> {
 public:
  explicit CastStatusBody(std::shared_ptr<app::AppState> state) : state_(std::move(state)) {}

  // Must run before the first read, which uses the timers and the executor set here. Setting next_
  // to the current time makes the first tick due at once.
  void start(const http::StreamContext& context) override {
    tick_timer_.emplace(context.io);
    keep_alive_timer_.emplace(context.io);
    blocking_.emplace(context.blocking);
    next_ = std::chrono::steady_clock::now();
  }
  void read(std::function<void(http::StreamChunk)> deliver) override {
    std::unique_lock lock(mu_);
    // An event finished while no read was waiting goes out first. This path arms no tick, so at
    // most one event is ever stored; the next read starts the following tick.
    if (ready_) {
      std::string frame = std::exchange(*ready_, {});
      ready_.reset();
      lock.unlock();
      // The callback is called after unlocking, because a new read started from inside it would
      // lock mu_ again and deadlock. The other two deliveries follow the same rule.
      deliver(http::StreamChunk::bytes(std::move(frame)));
      return;
    }
    deliver_ = std::move(deliver);
    // Numbers this read so that a keep-alive handler can tell whether the read it was armed for is
    // still the current one.
    const std::uint64_t reads = ++reads_;
    // After a keep-alive has answered a read, the earlier tick may still be under way. Arming
    // another would run two polls at once and move the schedule on twice.
    if (!tick_running_) arm_tick();
    lock.unlock();
    // Setting a new expiry cancels the wait left from the previous read, but a handler already
    // queued still runs without an error. The read number and the deliver_ check catch that case.
    keep_alive_timer_->expires_after(state_->cast->options().status_keep_alive);
    keep_alive_timer_->async_wait(
        [self = shared_from_this(), reads](const boost::system::error_code& ec) {
          if (ec || self->cancelled_) return;
          std::unique_lock lock(self->mu_);
          // Only the read it was armed for, while that read still waits.
          if (self->reads_ != reads || !self->deliver_) return;
          // Taking the callback out under the lock lets exactly one side answer the read: a tick
          // finishing now finds deliver_ empty and stores its event in ready_.
          auto deliver = std::exchange(self->deliver_, nullptr);
          lock.unlock();
          deliver(http::StreamChunk::bytes(":\n\n"));
        });
  }
  void cancel() override {
    // Set before the timers are cancelled, so a handler that was already queued sees the flag and
    // stops. The optionals are tested because they are empty until start has run.
    cancelled_ = true;
    if (tick_timer_) tick_timer_->cancel();
    if (keep_alive_timer_) keep_alive_timer_->cancel();
    std::lock_guard lock(mu_);
    // Drops the waiting read's callback, under the lock because a poll on the blocking pool may be
    // about to take it.
    deliver_ = nullptr;
  }

 private:
  // Called with mu_ held, on the strand.
  void arm_tick() {
    tick_running_ = true;
    tick_timer_->expires_at(next_);
    // Advances from the planned time, not from the clock. With a period of 1 s, a poll for the
    // tick at 0 s that ends at 3.5 s leaves the ticks for 1, 2 and 3 s already due, and they fire
    // as soon as reads ask for them.
    next_ += state_->cast->options().status_period;
    tick_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->cancelled_) return;
      // The poll may wait on the add-on, so it leaves the I/O thread. Capturing self keeps the
      // body alive until the poll is over, even if the page has gone.
      boost::asio::post(*self->blocking_, [self] {
        const json event = self->state_->cast->status_tick(context_of(*self->state_));
        // Indent -1 keeps the JSON on one line. The replace handler substitutes invalid UTF-8, for
        // example in a device name, where dump would otherwise throw.
        std::string frame =
            sse_data_frame(event.dump(-1, ' ', false, json::error_handler_t::replace));
        std::unique_lock lock(self->mu_);
        self->tick_running_ = false;
        // Checked again under the lock because the page may have left during the poll; the event
        // is then dropped.
        if (self->cancelled_) return;
        if (!self->deliver_) {
          self->ready_ = std::move(frame);  // a keep-alive answered the read; the next one takes it
          return;
        }
        auto deliver = std::exchange(self->deliver_, nullptr);
        lock.unlock();
        deliver(http::StreamChunk::bytes(std::move(frame)));
      });
    });
  }

  std::shared_ptr<app::AppState> state_;
  // Optional because a timer needs the I/O context, which is known only when start is called.
  std::optional<boost::asio::steady_timer> tick_timer_, keep_alive_timer_;
  std::optional<boost::asio::thread_pool::executor_type> blocking_;
  std::chrono::steady_clock::time_point next_;
  // Atomic because the poll on the blocking pool and the timer handlers read it while cancel may
  // be writing it, in part without holding mu_.
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;                                   // over the four members below
  std::function<void(http::StreamChunk)> deliver_;  // the waiting read's
  std::optional<std::string> ready_;                // a tick's event no read has taken yet
  // True from the arming of a tick until its poll has finished, not only while the timer waits.
  bool tick_running_ = false;
  std::uint64_t reads_ = 0;
};

}  // namespace

AppResult<http::Response> get_cast_devices(const http::Request&, app::AppState& state) {
  // A stopped add-on is a normal answer here, an empty list with a status the page can show,
  // whereas refresh, play and control answer it as service unavailable.
  if (!cast_addon_running(state)) {
    return http::json_response({{"devices", json::array()}, {"addon_status", "not_running"}});
  }
  return answer_of(VARNICA_TRY(state.cast->addon_call(context_of(state), "GET", "/devices", nullptr,
                                                      state.cast->options().device_list_limit)));
}

AppResult<http::Response> refresh_cast_devices(const http::Request&, app::AppState& state) {
  if (!cast_addon_running(state)) return AppError::service_unavailable(std::string(kNotRunning));
  const json empty = json::object();
  return answer_of(
      VARNICA_TRY(state.cast->addon_call(context_of(state), "POST", "/devices/refresh", &empty,
                                         state.cast->options().device_list_limit)));
}

AppResult<http::Response> cast_play(const http::Request& request, app::AppState& state) {
  const auto fields = VARNICA_TRY(http::JsonFields::from(request));
  pc::PlayRequest play;
  play.image_id = VARNICA_TRY(fields.i64("image_id"));
  // The value is not used; reading it only refuses a request whose directory_id has the wrong
  // type.
  VARNICA_TRY(fields.optional_i64("directory_id"));
  play.device_id = VARNICA_TRY(fields.text("device_id"));
  play.file_path = VARNICA_TRY(fields.text("file_path"));

  if (!cast_addon_running(state)) return AppError::service_unavailable(std::string(kNotRunning));
  const auto viewer = services::Viewer::of(request.peer_ip, state.family_mode_locked.load());
  // The watched folders first, so no path outside them is told to exist or not. Inside them,
  // a file that cannot be read now is told as such (gone, or its drive unplugged), which the
  // full check could only call an invalid path.
  VARNICA_TRY_VOID(playback::require_within_watched(state.libraries, viewer, play.file_path));
  // When the text does not convert to a path, this check is skipped and the full validation below
  // decides.
  if (const auto client_path = path_from_client(play.file_path)) {
    VARNICA_TRY_VOID(require_available(client_path->string()));
  }
  const auto canonical =
      VARNICA_TRY(playback::validate_watched_path(state.libraries, viewer, play.file_path));
  // The checked canonical path travels beside the client's own text, so the service has the path
  // that passed validation.
  play.canonical_path = canonical.string();
  const auto ip = services::detect_local_ip(state.local_ip_probe_address);
  if (!ip) return AppError::internal("Could not determine local IP address for casting");
  const auto outcome = VARNICA_TRY(state.cast->play(context_of(state), play, *ip, state.port));
  // The status code from the service is passed on with its body, so a refusal there does not turn
  // into a plain success.
  return http::json_response(outcome.body, static_cast<std::uint16_t>(outcome.status));
}

AppResult<http::Response> cast_control(const http::Request& request, app::AppState& state) {
  const auto fields = VARNICA_TRY(http::JsonFields::from(request));
  const std::string action = VARNICA_TRY(fields.text("action"));
  // An action without a value passes JSON null, leaving it to control to decide whether one is
  // needed.
  const json value = fields.object().value("value", json());
  if (!cast_addon_running(state)) return AppError::service_unavailable(std::string(kNotRunning));
  return http::json_response(VARNICA_TRY(state.cast->control(context_of(state), action, value)));
}

AppResult<http::Response> cast_stop(const http::Request&, app::AppState& state) {
  // Does not ask whether the add-on is running, so a page can always reset itself to idle.
  state.cast->stop(context_of(state));
  return http::json_response({{"success", true}, {"status", "idle"}});
}

AppResult<http::Response> serve_cast_media(const http::Request& request, app::AppState& state) {
  const std::string media_id = VARNICA_TRY(http::path_text(request, "media_id"));
  // The filename must be present in the URL but does not select the file; only the entry
  // registered under media_id does.
  VARNICA_TRY(http::path_text(request, "filename"));
  const auto entry = state.cast->media().lookup(media_id);
  // Only the receiver the file was registered for is served; others learn nothing of it.
  if (!entry || !pc::receiver_may_fetch(entry->receiver_ip, request.peer_ip)) {
    return AppError::not_found("Media not found");
  }
  // Comes after the receiver check, so that a missing file or an offline drive is revealed only to
  // the registered receiver.
  VARNICA_TRY_VOID(require_available(entry->path));
  const std::filesystem::path file(entry->path);
  auto served =
      http::file_response(request, file, http::content_type_for(file), http::RangePolicy::Strict);
  if (!served) return AppError::not_found("File not found on disk");
  http::mark_media_answer(*served);
  return std::move(*served);
}

AppResult<http::Response> get_cast_settings(const http::Request&, app::AppState& state) {
  bool installed = false;
  if (const auto* entry = varnica::addons::find_catalog_entry(pc::kCastAddon)) {
    installed = varnica::addons::addon_info(*state.addons, *entry).value("installed", false);
  }
  const bool running = cast_addon_running(state);
  json section = VARNICA_TRY(settings::blocking_job<json>(
      [&]() -> AppResult<json> { return app::get_settings_section(state.data_dir(), "cast"); }));
  // The live flags are added to the answer only and are not stored. A section that is not an
  // object is returned unchanged, since keys cannot be set on it.
  if (section.is_object()) {
    section["installing"] = false;
    section["installed"] = installed;
    section["running"] = running;
    section["status"] = {{"installed", installed}, {"running", running}};
  }
  return http::json_response(section);
}

AppResult<http::Response> update_cast_settings(const http::Request& request, app::AppState& state) {
  // The body is parsed before the job starts, so malformed JSON never reaches the stored settings.
  const json body = VARNICA_TRY(http::json_body(request));
  return http::json_response(VARNICA_TRY(settings::blocking_job<json>(
      [&] { return settings::update_settings_section(state.data_dir(), "cast", body); })));
}

AppResult<http::Response> install_cast_addon(const http::Request&, app::AppState& state) {
  VARNICA_TRY_VOID(
      settings::install_through_manager(state, pc::kCastAddon, "Failed to install cast addon: "));
  return http::json_response({{"status", "installed"},
                              {"addon_id", pc::kCastAddon},
                              {"message", "Cast addon installed successfully"}});
}

void register_cast_routes(http::Router& router, const std::shared_ptr<app::AppState>& state) {
  router.get("/api/cast/devices", with_state(state, get_cast_devices));
  router.post("/api/cast/devices/refresh", with_state(state, refresh_cast_devices));
  router.post("/api/cast/play", with_state(state, cast_play));
  router.post("/api/cast/control", with_state(state, cast_control));
  router.post("/api/cast/stop", with_state(state, cast_stop));
  // The status stream's body shares the state for as long as the page listens.
  router.get("/api/cast/status", [state](const http::Request&) -> AppResult<http::Response> {
    // Each request gets its own body object, so every open page has its own timers and tick
    // schedule.
    auto r =
        http::stream_response(200, "text/event-stream", std::make_shared<CastStatusBody>(state));
    r.headers.set("cache-control", "no-cache");
    return r;
  });
  router.get("/api/cast-media/{media_id}/file/{filename}", with_state(state, serve_cast_media));
  router.get("/api/settings/cast", with_state(state, get_cast_settings));
  router.post("/api/settings/cast", with_state(state, update_cast_settings));
  router.post("/api/settings/cast/install", with_state(state, install_cast_addon));
}

}  // namespace varnica::routes::cast
