#include "app/settings.hpp"

#include "core/files.hpp"
#include "core/log.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace varnica::app {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "varnica_lib::app::settings";
constexpr std::string_view kLibraryUuidKey = "library_uuid";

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

fs::path settings_path(const fs::path& folder) {
  return folder / kSettingsFileName;
}

enum class ReadStatus { Ok, Missing, Failed };

// Reads the whole file; Missing when it does not exist.
ReadStatus read_text(const fs::path& file, std::string& out, std::string& error) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (!ec) return ReadStatus::Missing;
    error = fmt::format("Failed to read {}: {}", file.string(), ec.message());
    return ReadStatus::Failed;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = fmt::format("Failed to read {}: {}", file.string(), std::strerror(errno));
    return ReadStatus::Failed;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    error = fmt::format("Failed to read {}: {}", file.string(), std::strerror(errno));
    return ReadStatus::Failed;
  }
  out = std::move(s).str();
  return ReadStatus::Ok;
}

// Copies an unreadable settings file aside under a name that no earlier copy has taken.
Result<void> keep_corrupt_copy(const fs::path& file) {
  std::string stamp = utc_file_stamp(std::chrono::system_clock::now());
  for (int n = 1;; ++n) {
    std::string suffix = n == 1 ? "" : fmt::format("-{}", n);
    fs::path target = file;
    target += fmt::format(".corrupt-{}{}.bak", stamp, suffix);
    std::error_code ec;
    if (fs::copy_file(file, target, fs::copy_options::none, ec)) {
      log_warn(kLogTarget, fmt::format("[Settings] {} is not valid JSON; kept it as {}",
                                       file.string(), target.string()));
      return ok();
    }
    if (ec != std::errc::file_exists || n >= 100) {
      return Error::io(fmt::format("Failed to keep a copy of {}: {}", file.string(), ec.message()));
    }
  }
}

std::string new_uuid() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

json load_settings_file(const fs::path& folder) {
  std::string text, error;
  if (read_text(settings_path(folder), text, error) != ReadStatus::Ok) return json::object();
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return json::object();
  return value;
}

bool stored_network_flag(const std::filesystem::path& folder, std::string_view key) {
  const json stored = load_settings_file(folder);
  if (!stored.is_object()) return false;
  const auto network = stored.find("network");
  if (network == stored.end() || !network->is_object()) return false;
  const auto flag = network->find(key);
  return flag != network->end() && flag->is_boolean() && flag->get<bool>();
}

json default_settings() {
  static const json defaults = json::parse(kDefaultSettings);
  return defaults;
}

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
  json default_section = defaults.contains(key) ? defaults[key] : json::object();
  if (stored.is_object() && stored.contains(key))
    return merge_settings(default_section, stored[key]);
  return merge_settings(default_section, json::object());
}

services::importer::PixelLimits stored_pixel_limits(const fs::path& folder) {
  services::importer::PixelLimits limits;
  const json stored = load_settings_file(folder);
  const auto section = stored.is_object() ? stored.find("image_decoding") : stored.end();
  if (section == stored.end() || !section->is_object()) return limits;
  auto positive = [&](const char* key, std::uint64_t most) -> std::optional<std::uint64_t> {
    const auto it = section->find(key);
    if (it == section->end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() == 0 : it->get<std::int64_t>() <= 0) {
      return std::nullopt;
    }
    return std::min(it->get<std::uint64_t>(), most);
  };
  if (const auto side = positive("max_side", std::numeric_limits<std::uint32_t>::max())) {
    limits.max_side = static_cast<std::uint32_t>(*side);
  }
  if (const auto pixels = positive("max_pixels", std::numeric_limits<std::uint64_t>::max())) {
    limits.max_pixels = *pixels;
  }
  return limits;
}

std::string serialize_settings(const json& value) {
  // Replacing invalid UTF-8 instead of throwing keeps a write from failing on one bad text.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<json> update_settings_file(const fs::path& folder, const SettingsUpdate& update) {
  fs::path file = settings_path(folder);
  auto lock = lock_file(file);

  std::string text, error;
  ReadStatus status = read_text(file, text, error);
  if (status == ReadStatus::Failed) return Error::io(error);

  json value = json::object();
  bool corrupt = false;
  if (status == ReadStatus::Ok) {
    value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      value = json::object();
      corrupt = true;
    }
  }

  // json converts to nearly anything, so the result is built in place explicitly.
  auto held = [&value] { return Result<json>(boost::system::in_place_value, std::move(value)); };
  if (!VARNICA_TRY(update(value))) return held();
  if (corrupt) VARNICA_TRY_VOID(keep_corrupt_copy(file));
  VARNICA_TRY_VOID(write_file_atomically(file, serialize_settings(value)));
  return held();
}

Result<std::string> ensure_library_uuid(const fs::path& root) {
  std::string uuid;
  auto held = update_settings_file(root, [&](json& settings) -> Result<bool> {
    if (!settings.is_object()) return Error::other("settings.json is not a JSON object");
    auto it = settings.find(kLibraryUuidKey);
    if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      uuid = it->get<std::string>();
      return false;
    }
    uuid = new_uuid();
    settings[std::string(kLibraryUuidKey)] = uuid;
    return true;
  });
  if (!held) return held.error();
  return uuid;
}

}  // namespace varnica::app
