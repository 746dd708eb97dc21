// The one native-video record of the process: which presentation the window uses for the
// item on screen, the generations that tell a current request from a stale one, the playback
// block handed back to the page, and the desktop player mode. Without a native renderer every
// open ends in the page's own player; with one (the desktop window with mpv), an open in a
// native player mode prepares it and the player reports its first frame or its failure.
// Every member may be called from any thread.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace varnica::playback {

enum class DesktopPlayerMode { React, Native, NativeSvp };
enum class NativeDisplayMode { Fit, Fill, Original };

// The mode of its JSON name, or nothing for an unknown name.
std::optional<DesktopPlayerMode> desktop_player_mode_from_name(std::string_view name);
std::optional<NativeDisplayMode> native_display_mode_from_name(std::string_view name);
const char* native_display_mode_name(NativeDisplayMode mode);

struct NativeVideoCapabilities {
  bool desktop_shell = true;
  bool native_renderer_available = false;
  bool safe_mode = false;
  DesktopPlayerMode desktop_player_mode = DesktopPlayerMode::React;
};
nlohmann::ordered_json capabilities_json(const NativeVideoCapabilities& c);

// The playback block of the current item; the reset values are those of a new generation.
struct NativePlayback {
  std::optional<std::int64_t> item_id;
  std::uint64_t generation = 0;
  double position = 0;
  double duration = 0;
  bool paused = false;
  double volume = 1.0;
  bool muted = false;
  double speed = 1.0;
  std::string display_mode = "fit";
};

class NativeVideoState {
 public:
  explicit NativeVideoState(bool native_renderer_available = false);

  // The answers below are NativePlaybackState objects (generation, presentation, position,
  // item_id, playback) unless said otherwise.
  NativeVideoCapabilities capabilities() const;
  nlohmann::ordered_json open(std::int64_t item_id, double resume_position);
  nlohmann::ordered_json show_image(std::int64_t item_id);
  // Null when `generation` is not the current one (or nothing is being prepared).
  nlohmann::ordered_json first_frame(std::uint64_t generation);
  nlohmann::ordered_json renderer_failed(std::uint64_t generation);
  void set_display_mode(NativeDisplayMode mode);
  // The current NativePlaybackState.
  nlohmann::ordered_json playback_state() const;
  // Applies `change` to the playback block and answers the state; null (and no change) when
  // `generation` is given and is not the current one.
  nlohmann::ordered_json update_playback(std::optional<std::uint64_t> generation,
                                         const std::function<void(NativePlayback&)>& change);
  NativeVideoCapabilities set_desktop_player_mode(DesktopPlayerMode mode);

  // Tests start the counter near its end.
  void set_generation_for_test(std::uint64_t generation);

 private:
  enum class Presentation { ReactImage, PreparingNative, NativeVideo, WebFallback };
  nlohmann::ordered_json answer() const;                         // state lock held
  void start_generation(std::int64_t item_id, double position);  // both locks held

  std::mutex transition_mutex_;
  mutable std::mutex state_mutex_;
  mutable std::mutex capabilities_mutex_;
  // Under state_mutex_.
  std::optional<std::int64_t> item_id_;
  Presentation presentation_ = Presentation::ReactImage;
  std::int64_t presentation_item_ = 0;
  std::uint64_t presentation_generation_ = 0;
  double presentation_position_ = 0;
  NativePlayback playback_;
  std::uint64_t generation_ = 0;
  double resume_position_ = 0;
  NativeVideoCapabilities state_capabilities_;
  // Under capabilities_mutex_.
  NativeVideoCapabilities capabilities_;
};

}  // namespace varnica::playback
