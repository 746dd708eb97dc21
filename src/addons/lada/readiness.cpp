/*
 * Holds the text forms of a readiness and converts it to and from JSON. Status names come from one
 * table indexed by the enum value, which serves writing, parsing and the debug form. One template
 * fills both JSON types, so the sorted and the ordered form carry the same fields, and parsing
 * reads them back through RecordReader, refusing unknown names. A separate helper shortens free
 * text for use in a reason.
 */
#include "addons/lada/readiness.hpp"

#include "core/text.hpp"

#include <array>

namespace varnica::addons::lada {
namespace {

struct StatusNames {
  std::string_view json;
  std::string_view debug;
};

// The position in this table is the numeric value of the status, so the entries must stand in the
// order of the enumerators. A new status needs its entry at the matching place, or lookups return
// the wrong name or read past the end.
constexpr std::array<StatusNames, 11> kStatusNames = {{
    {"unsupported_platform", "UnsupportedPlatform"},
    {"not_installed", "NotInstalled"},
    {"accelerator_unavailable", "AcceleratorUnavailable"},
    {"incompatible_driver", "IncompatibleDriver"},
    {"downloading", "Downloading"},
    {"installing", "Installing"},
    {"probing", "Probing"},
    {"repair_required", "RepairRequired"},
    {"update_available", "UpdateAvailable"},
    {"ready", "Ready"},
    {"runtime_failure", "RuntimeFailure"},
}};

constexpr std::size_t kProbeTextLimit = 512;

// Json sorts its keys and OrderedJson keeps them as inserted, so the order of these assignments
// shows only in the ordered form.
template <class J>
J readiness_json(const LadaReadiness& r) {
  J out;
  out["status"] = std::string(readiness_status_text(r.status));
  // A missing reason is written as null and not left out; parse_lada_readiness reads both as no
  // reason.
  out["reason"] = r.reason ? J(*r.reason) : J(nullptr);
  out["configured_backend"] = std::string(preference_text(r.configured_backend));
  serialize_active_backend_field(out, r.active_backend);
  out["probe_evidence"] = r.probe_evidence ? J(*r.probe_evidence) : J(nullptr);
  return out;
}

}  // namespace

std::string_view backend_text(LadaBackend backend) {
  return backend == LadaBackend::Cuda ? "cuda" : "xpu";
}

std::string_view preference_text(LadaBackendPreference preference) {
  switch (preference) {
    case LadaBackendPreference::Cuda:
      return "cuda";
    case LadaBackendPreference::Xpu:
      return "xpu";
    case LadaBackendPreference::Auto:
      break;
  }
  return "auto";
}

// There is no `auto` here, because it is a preference and not a backend. parse_lada_readiness
// therefore tests for it before calling this.
std::optional<LadaBackend> parse_backend(std::string_view text) {
  if (text == "cuda") return LadaBackend::Cuda;
  if (text == "xpu") return LadaBackend::Xpu;
  return std::nullopt;
}

std::string_view readiness_status_text(LadaReadinessStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)].json;
}

std::optional<LadaReadinessStatus> parse_readiness_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    // This reverses the table lookup: the index of the matching name, cast back, is the status.
    if (kStatusNames[i].json == text) return static_cast<LadaReadinessStatus>(i);
  }
  return std::nullopt;
}

std::string_view fmt_lada_readiness_status(LadaReadinessStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)].debug;
}

Json serialize_lada_readiness(const LadaReadiness& readiness) {
  return readiness_json<Json>(readiness);
}

OrderedJson readiness_file_json(const LadaReadiness& readiness) {
  return readiness_json<OrderedJson>(readiness);
}

Result<LadaReadiness, std::string> parse_lada_readiness(const Json& value) {
  const auto reader = VARNICA_TRY(RecordReader::open(
      value, "struct LadaReadiness",
      {"status", "reason", "configured_backend", "active_backend", "probe_evidence"}));
  LadaReadiness out;
  const auto status = VARNICA_TRY(reader.text("status"));
  const auto parsed = parse_readiness_status(status);
  if (!parsed) return "unknown variant `" + status + "` for `status`";
  out.status = *parsed;
  out.reason = VARNICA_TRY(reader.optional_text("reason"));
  const auto configured = VARNICA_TRY(reader.text("configured_backend"));
  if (configured == "auto") {
    out.configured_backend = LadaBackendPreference::Auto;
  } else if (const auto b = parse_backend(configured)) {
    out.configured_backend =
        *b == LadaBackend::Cuda ? LadaBackendPreference::Cuda : LadaBackendPreference::Xpu;
  } else {
    return "unknown variant `" + configured + "`, expected one of `auto`, `cuda`, `xpu`";
  }
  if (const auto active = VARNICA_TRY(reader.optional_text("active_backend"))) {
    out.active_backend = parse_backend(*active);
    // The text was present, so an empty result means an unknown name. Without this check a
    // misspelt backend would read as no active backend.
    if (!out.active_backend) return "unknown variant `" + *active + "`, expected `cuda` or `xpu`";
  }
  // A JSON null is treated like an absent field, so a readiness written without evidence also
  // reads back without it, not with a stored null value.
  if (const Json* evidence = reader.find("probe_evidence"); evidence && !evidence->is_null()) {
    out.probe_evidence = *evidence;
  }
  return out;
}

// The limit applies after trimming, and the ellipsis comes on top of it. With two-byte characters,
// 512 of them (1024 bytes) come back whole; with 513, the loop stops at byte 1024 and returns the
// first 512 plus the ellipsis. Blank input gives an empty text, which the runtime probe uses to
// tell that stderr said nothing.
std::string summarize_probe_text(std::string_view text) {
  const std::string trimmed(trim_unicode_space(text));
  // Count characters, not bytes: cut at the start of the 513th code point.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Bytes 0x80 to 0xBF continue a UTF-8 character. Skipping them counts each character once, at
    // its first byte, so the cut does not fall inside one.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    if (chars == kProbeTextLimit) return trimmed.substr(0, i) + "\u2026";
    ++chars;
  }
  return trimmed;
}

}  // namespace varnica::addons::lada
