/*
 * Maps an add-on id to its paths under the data folder and does the file work around an install
 * and a start. The paths all grow from addon_dir(), so the install test, the state file and the
 * interpreter agree on one layout. Script texts are linked into the program and handed out as
 * copies by addon_sources(), while addon_dependency_list() turns catalog packages into pip
 * requirements. The Python check runs the interpreter and leaves the verdict to a separate text
 * function, which needs no process. Nothing is cached, so each call sees the disk as it is.
 */
#include "addons/files.hpp"

#include "addons/lada/deployment.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <sstream>

namespace varnica::addons {
namespace {

// The sidecar scripts, compiled in from the sidecars folder.
#define VARNICA_SIDECAR_SCRIPT(symbol, file)                                          \
  extern "C" const char symbol##_start[];                                             \
  extern "C" const char symbol##_end[];                                               \
  asm(".section .rodata\n"                                                            \
      ".global " #symbol                                                              \
      "_start\n"                                                                      \
      ".global " #symbol "_end\n" #symbol                                             \
      "_start:\n"                                                                     \
      ".incbin \"" VARNICA_SIDECAR_DIR "/" file "\"\n" #symbol                        \
      "_end:\n"                                                                       \
      ".previous\n");                                                                 \
  std::string_view symbol() {                                                         \
    return {symbol##_start, static_cast<std::size_t>(symbol##_end - symbol##_start)}; \
  }

// Each use embeds one file between two global symbols and defines a function returning the bytes
// between them. The length is the distance of the symbols, as no terminating zero is added, and
// the view stays valid for the whole run. Symbols must be unique in the program.
VARNICA_SIDECAR_SCRIPT(varnica_sidecar_guard, "sidecar_guard.py")
VARNICA_SIDECAR_SCRIPT(varnica_age_detector_app, "age_detector_app.py")
VARNICA_SIDECAR_SCRIPT(varnica_whisper_app, "whisper_app.py")
VARNICA_SIDECAR_SCRIPT(varnica_cast_app, "cast_app.py")
VARNICA_SIDECAR_SCRIPT(varnica_auto_tagger_app, "auto_tagger_app.py")
VARNICA_SIDECAR_SCRIPT(varnica_auto_tagger_probe, "auto_tagger_runtime_probe.py")
VARNICA_SIDECAR_SCRIPT(varnica_svp_app, "svp_app.py")
VARNICA_SIDECAR_SCRIPT(varnica_svp_session_protocol, "svp_session_protocol.py")
VARNICA_SIDECAR_SCRIPT(varnica_svp_processing_session, "svp_processing_session.py")
VARNICA_SIDECAR_SCRIPT(varnica_svp_session_api, "svp_session_api.py")
VARNICA_SIDECAR_SCRIPT(varnica_svp_manager_graph, "svp_manager_graph.py")
VARNICA_SIDECAR_SCRIPT(varnica_svp_fmp4_stream, "svp_fmp4_stream.py")
VARNICA_SIDECAR_SCRIPT(varnica_svp_fmp4_processor, "svp_fmp4_processor.py")
VARNICA_SIDECAR_SCRIPT(varnica_svp_components, "svp_components.py")

constexpr int kTaggerMinMinor = 10;
constexpr int kTaggerMaxMinor = 13;

// One part of a version: ASCII digits after an optional "+", at most 255.
std::optional<int> version_part(std::string_view part) {
  // Only one sign is dropped: "+3" reads as 3, while "++3" fails at the second plus.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  // Three characters at most keep the value below 1000, so the sum cannot overflow. Length counts,
  // not value: "0010" is refused although it would be 10.
  if (part.empty() || part.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

}  // namespace

fs::path addon_dir(const fs::path& data_dir, std::string_view id) {
  return data_dir / "addons" / std::string(id);
}
fs::path addon_venv_dir(const fs::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "venv";
}
fs::path venv_python_path(const fs::path& data_dir, std::string_view id) {
  return addon_venv_dir(data_dir, id) / "bin" / "python";
}
fs::path installed_marker_path(const fs::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "installed.json";
}
fs::path addon_state_path(const fs::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "state.json";
}

bool is_addon_installed(const fs::path& data_dir, const AddonCatalogEntry& entry) {
  std::error_code ec;
  switch (entry.installation) {
    case AddonInstallation::PythonVenv: {
      // symlink_status() does not follow a link, so a venv link whose target is gone still counts
      // as installed.
      const auto status = fs::symlink_status(addon_venv_dir(data_dir, entry.id), ec);
      return !ec && status.type() != fs::file_type::not_found;
    }
    case AddonInstallation::Builtin:
      return fs::exists(installed_marker_path(data_dir, entry.id), ec);
    case AddonInstallation::ManagedBundle: {
      return lada::read_lada_deployment(addon_dir(data_dir, entry.id)).has_value();
    }
  }
  return false;
}

void write_addon_state(const fs::path& data_dir, std::string_view id, bool enabled) {
  const std::string text = nlohmann::json{{"enabled", enabled}}.dump(2);
  if (auto r = write_file_atomically(addon_state_path(data_dir, id), text); !r) {
    log_warn(kManagerTarget, fmt::format("[AddonManager] Failed to write state file for '{}': {}",
                                         id, r.error().message));
  }
}

std::optional<bool> read_addon_enabled(const fs::path& data_dir, std::string_view id) {
  std::ifstream in(addon_state_path(data_dir, id));
  if (!in) return std::nullopt;
  // With exceptions off, broken or empty text parses to a discarded value, which is no object and
  // ends in nullopt below.
  const auto state = nlohmann::json::parse(in, nullptr, false);
  // The order of the tests matters: state is const, and indexing a const object with a missing key
  // is undefined, so contains() must come first. A number such as 1 is not taken as true.
  if (!state.is_object() || !state.contains("enabled") || !state["enabled"].is_boolean()) {
    return std::nullopt;
  }
  return state["enabled"].get<bool>();
}

std::vector<SourceFile> addon_sources(std::string_view id) {
  const auto* entry = find_catalog_entry(id);
  if (!entry || entry->installation != AddonInstallation::PythonVenv) return {};
  // Each list below ends with the guard. Only one return is reached per call, so the string is
  // moved at most once.
  std::string guard(varnica_sidecar_guard());
  if (id == kAutoTagger) {
    return {{"app.py", std::string(varnica_auto_tagger_app())},
            {"runtime_probe.py", std::string(varnica_auto_tagger_probe())},
            {"sidecar_guard.py", std::move(guard)}};
  }
  if (id == "svp") {
    // The modules import one another by these names.
    return {{"app.py", std::string(varnica_svp_app())},
            {"session_protocol.py", std::string(varnica_svp_session_protocol())},
            {"processing_session.py", std::string(varnica_svp_processing_session())},
            {"session_api.py", std::string(varnica_svp_session_api())},
            {"manager_graph.py", std::string(varnica_svp_manager_graph())},
            {"fmp4_stream.py", std::string(varnica_svp_fmp4_stream())},
            {"fmp4_processor.py", std::string(varnica_svp_fmp4_processor())},
            {"components.py", std::string(varnica_svp_components())},
            {"sidecar_guard.py", std::move(guard)}};
  }
  // The age detector, the subtitle sidecar and the cast sidecar: one script each.
  std::string_view app = varnica_cast_app();
  // The cast script is the default, so a new Python entry in the catalog needs its own branch here
  // or it would be given that script.
  if (id == "age-detector") app = varnica_age_detector_app();
  if (id == "whisper-subtitles") app = varnica_whisper_app();
  return {{"app.py", std::string(app)}, {"sidecar_guard.py", std::move(guard)}};
}

// Truncates the target in place, unlike write_file_atomically(), so a failure midway can leave a
// partial file.
Result<void> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush brings out errors of buffered bytes, such as a full disk, while they can still be
  // returned; the destructor would swallow them. EIO stands in when errno is 0, so the message
  // never reads as success.
  if (!out || !out.flush()) return Error::io(std::strerror(errno ? errno : EIO));
  return ok();
}

std::vector<std::string> addon_dependency_list(std::string_view id,
                                               const std::vector<std::string>& packages) {
  std::vector<std::string> list = {"uvicorn[standard]", "fastapi"};
  const bool tagger = id == kAutoTagger;
  for (const auto& p : packages) {
    // Matches the bare name and an exact pin, but not names that merely begin alike, such as
    // "onnxruntime-gpu". Other add-ons keep their plain onnxruntime.
    if (tagger && (p == "onnxruntime" || p.starts_with("onnxruntime=="))) continue;
    list.push_back(p);
  }
  if (tagger) {
    list.emplace_back("onnxruntime-gpu[cuda,cudnn]==1.23.2");
    list.emplace_back("nvidia-cudnn-cu12==9.24.0.43");
  }
  return list;
}

Result<void, std::string> check_python_version_text(const std::string& python,
                                                    const std::string& output) {
  const std::string trimmed(trim_unicode_space(output));
  // dump() quotes and escapes the text, so empty output shows as "" and line breaks stay visible.
  // It throws on invalid UTF-8, so output must be valid; check_tagger_python_version() passes it
  // through utf8_lossy().
  const auto unparsable = [&] {
    return fmt::format("Could not parse Python version from {}", nlohmann::json(trimmed).dump());
  };
  std::istringstream words(output);
  std::string word;
  // Stops at the first word that begins with a digit: "Python 3.12.4" skips "Python" and keeps
  // "3.12.4".
  while (words >> word && !(word[0] >= '0' && word[0] <= '9')) {
  }
  // A read that fails at the end of the text can leave the previous word in place, so an empty
  // test alone would let "Python" through.
  if (word.empty() || !(word[0] >= '0' && word[0] <= '9')) return unparsable();
  const auto dot = word.find('.');
  if (dot == std::string::npos) return unparsable();
  const auto second_end = word.find('.', dot + 1);
  const auto major = version_part(std::string_view(word).substr(0, dot));
  // For "3.12.4" the dots are at 1 and 4, so the minor part is the 4 - 1 - 1 = 2 characters "12".
  // Without a second dot it runs to the end. What follows the second dot is not checked, so
  // "3.13.0rc1" passes as 3.13.
  const auto minor = version_part(std::string_view(word).substr(
      dot + 1, second_end == std::string::npos ? std::string::npos : second_end - dot - 1));
  if (!major || !minor || *major != 3) return unparsable();
  // Both bounds are inclusive and compared as numbers: 3.9 is refused and 3.10 accepted, which a
  // text comparison would get backwards.
  if (*minor < kTaggerMinMinor || *minor > kTaggerMaxMinor) {
    return fmt::format("Auto Tagger requires Python 3.{} through 3.{}, but {} reports {}",
                       kTaggerMinMinor, kTaggerMaxMinor, python, trimmed);
  }
  return {};
}

Result<void, std::string> check_tagger_python_version(const fs::path& python) {
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Capture;
  options.stderr_mode = platform::OutputMode::Capture;
  auto run = platform::run_process(python.string(), {"--version"}, options);
  if (!run) return "Failed to inspect Python version: " + run.error().message;
  return check_python_version_text(python.string(),
                                   utf8_lossy(run->stdout_bytes) + utf8_lossy(run->stderr_bytes));
}

}  // namespace varnica::addons
