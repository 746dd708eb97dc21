/*
 * Holds the presentation record of the item on screen and turns it into JSON answers. open and
 * show_image start a generation, which renews item, resume position and playback block together;
 * first_frame and renderer_failed then move that same generation on, and answer null for another
 * number. These four build their reply in answer() while still holding the state lock, so a reply
 * never mixes two generations. The player mode is stored twice, once under each of two locks, so
 * that open can read it under the state lock alone.
 */
#include "playback/native_video.hpp"

#include <cmath>
#include <limits>

namespace varnica::playback {
namespace {

using nlohmann::ordered_json;

// The name lookup below compares against this text, so writing and reading cannot drift apart. A
// new mode without its own case would be written as "react".
const char* player_mode_name(DesktopPlayerMode m) {
  switch (m) {
    case DesktopPlayerMode::Native:
      return "native";
    case DesktopPlayerMode::NativeSvp:
      return "native_svp";
    default:
      return "react";
  }
}

const char* display_mode_name(NativeDisplayMode m) {
  switch (m) {
    case NativeDisplayMode::Fill:
      return "fill";
    case NativeDisplayMode::Original:
      return "original";
    default:
      return "fit";
  }
}

}  // namespace

std::optional<DesktopPlayerMode> desktop_player_mode_from_name(std::string_view name) {
  // A mode missing from this list could still be written to JSON but not be read back from its
  // name.
  for (auto m : {DesktopPlayerMode::React, DesktopPlayerMode::Native, DesktopPlayerMode::NativeSvp})
    if (name == player_mode_name(m)) return m;
  return std::nullopt;
}

std::optional<NativeDisplayMode> native_display_mode_from_name(std::string_view name) {
  for (auto m : {NativeDisplayMode::Fit, NativeDisplayMode::Fill, NativeDisplayMode::Original})
    if (name == display_mode_name(m)) return m;
  return std::nullopt;
}

ordered_json capabilities_json(const NativeVideoCapabilities& c) {
  return {{"desktop_shell", c.desktop_shell},
          {"native_renderer_available", c.native_renderer_available},
          {"safe_mode", c.safe_mode},
          {"desktop_player_mode", player_mode_name(c.desktop_player_mode)}};
}

NativeVideoCapabilities NativeVideoState::capabilities() const {
  std::lock_guard lock(capabilities_mutex_);
  return capabilities_;
}

void NativeVideoState::set_generation_for_test(std::uint64_t generation) {
  std::lock_guard lock(state_mutex_);
  generation_ = generation;
}

ordered_json NativeVideoState::answer() const {
  // The source of the position depends on the presentation: an image has none, the native states
  // use the resume position of the generation, and the web fallback uses the position stored when
  // it was entered.
  double position = 0;
  switch (presentation_) {
    case Presentation::ReactImage:
      position = 0;
      break;
    case Presentation::PreparingNative:
    case Presentation::NativeVideo:
      position = resume_position_;
      break;
    case Presentation::WebFallback:
      position = presentation_position_;
      break;
  }
  // Indexed by the numeric value of Presentation, so the order here must match the order of the
  // enumerators.
  static constexpr const char* kNames[] = {"react_image", "preparing_native", "native_video",
                                           "web_fallback"};
  // Stays null outside the image presentation as long as no generation has been started.
  ordered_json item = nullptr;
  if (presentation_ == Presentation::ReactImage) {
    item = presentation_item_;
  } else if (item_id_) {
    item = *item_id_;
  }
  const Playback& p = playback_;
  // Only item, generation, position and display mode come from the record; the remaining fields
  // are constants because Playback has no members for them.
  ordered_json playback = {{"item_id", p.item_id ? ordered_json(*p.item_id) : ordered_json()},
                           {"generation", p.generation},
                           {"position", p.position},
                           {"duration", 0.0},
                           {"paused", false},
                           {"volume", 1.0},
                           {"muted", false},
                           {"speed", 1.0},
                           {"selected_audio_track", nullptr},
                           {"selected_subtitle_track", nullptr},
                           {"subtitle_delay", 0.0},
                           {"svp_enabled", false},
                           {"svp_preset", nullptr},
                           {"svp_target_fps", 60},
                           {"display_mode", p.display_mode}};
  return {{"generation", presentation_generation_},
          {"presentation", kNames[static_cast<int>(presentation_)]},
          {"position", position},
          {"item_id", item},
          {"playback", playback}};
}

void NativeVideoState::start_generation(std::int64_t item_id, double position) {
  // The counter stops at its maximum instead of wrapping to 0, which would let numbers from long
  // ago count as current again.
  if (generation_ != std::numeric_limits<std::uint64_t>::max()) ++generation_;
  item_id_ = item_id;
  resume_position_ = position;
  // Replacing the whole block also sets the display mode back to "fit", so a mode chosen with
  // set_display_mode lasts until the next open or show_image.
  playback_ = Playback{item_id, generation_, position, "fit"};
}

ordered_json NativeVideoState::open(std::int64_t item_id, double resume_position) {
  std::lock_guard transition(transition_mutex_);
  std::lock_guard lock(state_mutex_);
  // NaN, infinities and negative values start at the beginning: 12.5 stays 12.5, -3 becomes 0.
  const double position =
      std::isfinite(resume_position) && resume_position > 0 ? resume_position : 0.0;
  start_generation(item_id, position);
  const auto& c = state_capabilities_;
  // All four conditions are needed. With the default capabilities the mode is React and no
  // renderer is available, so the result is WebFallback.
  const bool native = c.desktop_player_mode != DesktopPlayerMode::React && c.desktop_shell &&
                      c.native_renderer_available && !c.safe_mode;
  presentation_ = native ? Presentation::PreparingNative : Presentation::WebFallback;
  presentation_generation_ = generation_;
  presentation_position_ = position;
  return answer();
}

ordered_json NativeVideoState::show_image(std::int64_t item_id) {
  std::lock_guard transition(transition_mutex_);
  std::lock_guard lock(state_mutex_);
  start_generation(item_id, 0);
  presentation_ = Presentation::ReactImage;
  presentation_item_ = item_id;
  presentation_generation_ = generation_;
  return answer();
}

ordered_json NativeVideoState::first_frame(std::uint64_t generation) {
  std::lock_guard lock(state_mutex_);
  // A second call for the same generation also gets null, since the first one has already left
  // PreparingNative.
  if (generation != generation_ || presentation_ != Presentation::PreparingNative ||
      presentation_generation_ != generation)
    return nullptr;
  presentation_ = Presentation::NativeVideo;
  return answer();
}

ordered_json NativeVideoState::renderer_failed(std::uint64_t generation) {
  std::lock_guard lock(state_mutex_);
  if (generation != generation_) return nullptr;
  presentation_ = Presentation::WebFallback;
  presentation_generation_ = generation;
  // answer() reads the fallback position from this field, so the resume position is carried over
  // and the page's player starts where the native one was meant to.
  presentation_position_ = resume_position_;
  return answer();
}

void NativeVideoState::set_display_mode(NativeDisplayMode mode) {
  std::lock_guard lock(state_mutex_);
  playback_.display_mode = display_mode_name(mode);
}

// The two locks are taken one after the other, never nested, so no order between them has to be
// kept. An open that runs between the two blocks still decides by the old mode, and an item
// already open keeps its presentation.
NativeVideoCapabilities NativeVideoState::set_desktop_player_mode(DesktopPlayerMode mode) {
  {
    std::lock_guard lock(capabilities_mutex_);
    capabilities_.desktop_player_mode = mode;
  }
  {
    std::lock_guard lock(state_mutex_);
    state_capabilities_.desktop_player_mode = mode;
  }
  return capabilities();
}

}  // namespace varnica::playback
