// The readiness of the video restoration add-on: whether restoration can run now and why
// not, the accelerator kinds it names, and its one JSON form. Plain values and pure
// functions, callable from any thread.
#pragma once
#include "addons/lada/json_record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace varnica::addons::lada {

enum class LadaBackend { Cuda, Xpu };
enum class LadaBackendPreference { Auto, Cuda, Xpu };

enum class LadaReadinessStatus {
  UnsupportedPlatform,
  NotInstalled,
  AcceleratorUnavailable,
  IncompatibleDriver,
  Downloading,
  Installing,
  Probing,
  RepairRequired,
  UpdateAvailable,
  Ready,
  RuntimeFailure,
};

struct LadaReadiness {
  LadaReadinessStatus status = LadaReadinessStatus::UnsupportedPlatform;
  std::optional<std::string> reason;
  LadaBackendPreference configured_backend = LadaBackendPreference::Auto;
  std::optional<LadaBackend> active_backend;
  std::optional<Json> probe_evidence;

  static LadaReadiness of(LadaReadinessStatus status, std::optional<std::string> reason,
                          LadaBackendPreference configured) {
    return {status, std::move(reason), configured, std::nullopt, std::nullopt};
  }
};

std::string_view backend_text(LadaBackend backend);
std::string_view preference_text(LadaBackendPreference preference);
// Exactly "cuda" or "xpu"; any other text (case included) is none.
std::optional<LadaBackend> parse_backend(std::string_view text);
std::string_view readiness_status_text(LadaReadinessStatus status);
std::optional<LadaReadinessStatus> parse_readiness_status(std::string_view text);

// The status's debug name: "UnsupportedPlatform", "RuntimeFailure", ...
std::string_view fmt_lada_readiness_status(LadaReadinessStatus status);

// Writes `active_backend` into `object`: "cuda", "xpu" or null.
template <class J>
void serialize_active_backend_field(J& object, const std::optional<LadaBackend>& backend) {
  object["active_backend"] =
      backend ? J(std::string(backend_text(*backend))) : J(nullptr);
}

// The five keys as a JSON value (keys in ascending order when written): the API form.
Json serialize_lada_readiness(const LadaReadiness& readiness);
// The five keys in declaration order: the form of "readiness.json".
OrderedJson readiness_file_json(const LadaReadiness& readiness);
// Reads either form back; unknown status or backend texts fail.
Result<LadaReadiness, std::string> parse_lada_readiness(const Json& value);

// `text` trimmed of Unicode white space, cut to 512 characters followed by "…" when longer.
std::string summarize_probe_text(std::string_view text);

}  // namespace varnica::addons::lada
