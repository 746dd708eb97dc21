/*
 * Reads settings in two ways. Sections are stored values merged over built-in defaults, while the
 * network flags and pixel limits come from the stored file alone and fall back on their own when a
 * value is missing or of the wrong type.
 */
#include "app/settings.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace varnica::app {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Must stay valid JSON, since parsing throws on a syntax error. A key added here also appears in
// sections whose stored form lacks it.
constexpr std::string_view kDefaultSettings = R"json({
  "network": {
    "local_network_enabled": false,
    "public_network_enabled": false,
    "local_port": 8790,
    "public_port": 8791,
    "auth_required_level": "local_network",
    "upnp_enabled": false,
    "allow_settings_local_network": false
  },
  "video_playback": {
    "auto_advance_enabled": false,
    "auto_advance_delay": 5,
    "desktop_player_mode": "react",
    "native_video_force_copy": false,
    "native_video_diagnostics": false
  },
  "saved_searches": [],
  "svp": {
    "enabled": false,
    "target_fps": 60,
    "preset": "balanced",
    "use_nvof": true,
    "shader": 23,
    "artifact_masking": 100,
    "frame_interpolation": 2,
    "custom_super": null,
    "custom_analyse": null,
    "custom_smooth": null
  },
  "whisper": {
    "enabled": false,
    "auto_generate": false,
    "model_size": "medium",
    "language": "ja",
    "task": "translate",
    "chunk_duration": 30,
    "beam_size": 8,
    "device": "auto",
    "compute_type": "auto",
    "vad_filter": true,
    "suppress_nst": true,
    "cache_subtitles": true,
    "subtitle_font": "Trebuchet MS",
    "subtitle_font_size": 1.3,
    "subtitle_style": "outline",
    "subtitle_color": "#ffffff",
    "subtitle_outline_color": "#000000",
    "subtitle_bg_opacity": 0.75
  },
  "cast": {
    "enabled": true
  },
  "auto_tagger": {
    "model": "vit-v3",
    "general_threshold": 0.35,
    "character_threshold": 0.75,
    "device": "auto"
  },
  "age_detection": {
    "enabled": false
  },
  "family_mode": {
    "enabled": false,
    "pin_hash": null,
    "auto_lock_on_start": true
  }
})json";

}  // namespace

bool stored_network_flag(const std::filesystem::path& folder, std::string_view key) {
  const json stored = load_settings_file(folder);
  if (!stored.is_object()) return false;
  const auto network = stored.find("network");
  if (network == stored.end() || !network->is_object()) return false;
  const auto flag = network->find(key);
  // The type is checked first because get<bool> throws on anything else. The defaults are not
  // consulted, so a missing key is false whatever they say.
  return flag != network->end() && flag->is_boolean() && flag->get<bool>();
}

json default_settings() {
  // Parsed once, on the first call; callers receive a copy they may change freely.
  static const json defaults = json::parse(kDefaultSettings);
  return defaults;
}

// Merges objects key by key at every depth; anything else stored, including null or an array,
// replaces the default whole. Defaults {"a":{"x":1,"y":2}} with stored {"a":{"y":5},"b":3} give
// {"a":{"x":1,"y":5},"b":3}.
json merge_settings(const json& defaults, const json& stored) {
  if (!defaults.is_object() || !stored.is_object()) return stored;
  json result = defaults;
  for (const auto& [key, value] : stored.items()) {
    auto it = result.find(key);
    if (it != result.end()) {
      *it = merge_settings(*it, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

json get_settings_section(const fs::path& folder, std::string_view section) {
  json stored = load_settings_file(folder);
  json defaults = default_settings();
  std::string key(section);
  // A section without defaults starts as an empty object, so its stored members come back
  // unchanged.
  json default_section = defaults.contains(key) ? defaults[key] : json::object();
  if (stored.is_object() && stored.contains(key))
    return merge_settings(default_section, stored[key]);
  return merge_settings(default_section, json::object());
}

services::importer::PixelLimits stored_pixel_limits(const fs::path& folder) {
  services::importer::PixelLimits limits;
  const json stored = load_settings_file(folder);
  // Both branches yield an iterator of `stored`, which keeps the comparison with its end valid.
  const auto section = stored.is_object() ? stored.find("image_decoding") : stored.end();
  if (section == stored.end() || !section->is_object()) return limits;
  auto positive = [&](const char* key, std::uint64_t most) -> std::optional<std::uint64_t> {
    const auto it = section->find(key);
    if (it == section->end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are tested as unsigned, because one above the signed 64-bit maximum would
    // read as negative. Zero and negatives leave the limit at its default.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() == 0 : it->get<std::int64_t>() <= 0) {
      return std::nullopt;
    }
    // The value is known to be positive here, so the conversion to unsigned is exact.
    return std::min(it->get<std::uint64_t>(), most);
  };
  // The cap keeps the narrowing below from wrapping: 5000000000 becomes 4294967295, not 705032704.
  if (const auto side = positive("max_side", std::numeric_limits<std::uint32_t>::max())) {
    limits.max_side = static_cast<std::uint32_t>(*side);
  }
  if (const auto pixels = positive("max_pixels", std::numeric_limits<std::uint64_t>::max())) {
    limits.max_pixels = *pixels;
  }
  return limits;
}

}  // namespace varnica::app
