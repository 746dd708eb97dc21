// Short video and audio files made by the real FFmpeg from its lavfi sources, for tests of
// probing and transcoding. Each is made once per machine into a shared cache folder under
// the temporary folder (written under a private name, then renamed, so concurrent test
// processes never see half a file) and reused. Throws std::runtime_error when FFmpeg fails.
#pragma once
#include <filesystem>

namespace varnica::test {

enum class Clip {
  Hevc1080p,   // 30.03 s of HEVC 1920x1080 at 30000/1001 with AAC, MP4
  Vp9NoAudio,  // 4 s of VP9 320x240 at 30 fps, WebM, no audio
  H264At24,    // 12 s of H.264 320x240 at 24 fps with AAC, MP4
  H264At60,    // 3 s of H.264 320x240 at 60 fps with AAC, MP4
  H264Vfr,     // H.264 with frames dropped: r_frame_rate 60/1, average about 14, MP4
  // 2 s of H.264 320x180 whose display matrix turns it a quarter (shown 180x320), MP4, as a
  // phone records an upright video
  H264Portrait,
  AacOnly,     // 1 s of AAC, no video, M4A
  LoudSine,    // 2 s of a 440 Hz sine peaking at 0.9 of full scale (-0.9 dB), WAV
  QuietSine,   // 2 s of a 440 Hz sine peaking at -20 dB, WAV
};

// The clip's file in the shared cache.
const std::filesystem::path& media_clip(Clip clip);

}  // namespace varnica::test
