// The one native-video record of the process: which presentation the window uses for the
// item on screen, the generations that tell a current request from a stale one, the playback
// block handed back to the page, and the desktop player mode. No native renderer exists, so
// every open ends in the page's own player and the commands that would drive one fail with
// fixed texts. Every member may be called from any thread.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace varnica::playback {

enum class DesktopPlayerMode { React, Native, NativeSvp };
enum class NativeDisplayMode { Fit, Fill, Original };

// The mode of its JSON name, or nothing for an unknown name.
std::optional<DesktopPlayerMode> desktop_player_mode_from_name(std::string_view name);
std::optional<NativeDisplayMode> native_display_mode_from_name(std::string_view name);

struct NativeVideoCapabilities {
  bool desktop_shell = true;
  bool native_renderer_available = false;
  bool safe_mode = false;
  DesktopPlayerMode desktop_player_mode = DesktopPlayerMode::React;
};
nlohmann::ordered_json capabilities_json(const NativeVideoCapabilities& c);

class NativeVideoState {
 public:
  // The answers below are NativePlaybackState objects (generation, presentation, position,
  // item_id, playback) unless said otherwise.
  NativeVideoCapabilities capabilities() const;
  nlohmann::ordered_json open(std::int64_t item_id, double resume_position);
  nlohmann::ordered_json show_image(std::int64_t item_id);
  // Null when `generation` is not the current one (or nothing is being prepared).
  nlohmann::ordered_json first_frame(std::uint64_t generation);
  nlohmann::ordered_json renderer_failed(std::uint64_t generation);
  void set_display_mode(NativeDisplayMode mode);
  NativeVideoCapabilities set_desktop_player_mode(DesktopPlayerMode mode);

  // Tests start the counter near its end.
  void set_generation_for_test(std::uint64_t generation);

 private:
  enum class Presentation { ReactImage, PreparingNative, NativeVideo, WebFallback };
  struct Playback {
    std::optional<std::int64_t> item_id;
    std::uint64_t generation = 0;
    double position = 0;
    std::string display_mode = "fit";
  };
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
  Playback playback_;
  std::uint64_t generation_ = 0;
  double resume_position_ = 0;
  NativeVideoCapabilities state_capabilities_;
  // Under capabilities_mutex_.
  NativeVideoCapabilities capabilities_;
};

}  // namespace varnica::playback
