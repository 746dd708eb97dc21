/*
 * Converts the record of a LADA deployment between JSON text and LadaDeployment, and reads the
 * user's accelerator choice from the settings. Reading goes from the disk through the strict
 * parser into RecordReader, which hands out fields by name with a type check; the first failure
 * ends the parse with its text. Writing builds an ordered object whose keys follow the reader's
 * field lists, so the two sides must be changed together. The accelerator choice takes a separate
 * path that falls back to auto instead of failing.
 */
#include "addons/lada/deployment.hpp"

#include "core/errno_text.hpp"
#include "core/settings_file.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;

// A POSIX path is a string of bytes and need not be UTF-8, while JSON text must be. Checking here
// gives a message about the path instead of the JSON library's encoding error.
Result<std::string, std::string> path_for_record(const fs::path& path) {
  const std::string text = path.string();
  if (!is_valid_utf8(text)) {
    return text_failure<std::string>("path contains invalid UTF-8 characters");
  }
  return text_value(text);
}

}  // namespace

Result<LadaBackendCompatibility, std::string> parse_backend_compatibility(const Json& value) {
  // Both accelerators must be described, even when only one is used. The order of each field list
  // is also the layout of the array form: `[["p","v",5],["q",["d"],true]]` reads as package p,
  // variant v and minimum driver 5, then package q, driver d and a required render node.
  // Reordering a list changes how such arrays are read.
  const auto table =
      VARNICA_TRY(RecordReader::open(value, "struct LadaBackendCompatibility", {"cuda", "xpu"}));
  const Json* cuda_value = VARNICA_TRY(table.required("cuda"));
  const Json* xpu_value = VARNICA_TRY(table.required("xpu"));
  const auto cuda = VARNICA_TRY(RecordReader::open(*cuda_value, "struct CudaCompatibility",
                                                   {"package", "variant", "minimum_driver_major"}));
  const auto xpu =
      VARNICA_TRY(RecordReader::open(*xpu_value, "struct XpuCompatibility",
                                     {"package", "kernel_drivers", "requires_render_node"}));
  LadaBackendCompatibility out;
  out.cuda.package = VARNICA_TRY(cuda.text("package"));
  out.cuda.variant = VARNICA_TRY(cuda.text("variant"));
  out.cuda.minimum_driver_major = VARNICA_TRY(cuda.u32("minimum_driver_major"));
  out.xpu.package = VARNICA_TRY(xpu.text("package"));
  out.xpu.kernel_drivers = VARNICA_TRY(xpu.texts("kernel_drivers"));
  out.xpu.requires_render_node = VARNICA_TRY(xpu.boolean("requires_render_node"));
  return out;
}

OrderedJson backend_compatibility_json(const LadaBackendCompatibility& table) {
  OrderedJson cuda;
  cuda["package"] = table.cuda.package;
  cuda["variant"] = table.cuda.variant;
  cuda["minimum_driver_major"] = table.cuda.minimum_driver_major;
  OrderedJson xpu;
  xpu["package"] = table.xpu.package;
  xpu["kernel_drivers"] = table.xpu.kernel_drivers;
  xpu["requires_render_node"] = table.xpu.requires_render_node;
  OrderedJson out;
  out["cuda"] = std::move(cuda);
  out["xpu"] = std::move(xpu);
  return out;
}

Result<LadaDeployment, std::string> parse_lada_deployment(std::string_view text) {
  const Json value = VARNICA_TRY(parse_strict_json(text));
  // The root must be an object. RecordReader::open alone would also accept an array of ten values
  // here, as it still does for the nested compatibility table.
  if (!value.is_object()) {
    return fmt::format("invalid type: {}, expected struct LadaDeployment", value.type_name());
  }
  const auto r = VARNICA_TRY(
      RecordReader::open(value, "struct LadaDeployment",
                         {"addon_version", "protocol_version", "upstream_revision",
                          "model_revision", "backend_compatibility", "selected_backend",
                          "selected_package", "artifact_sha256", "executable", "probe_config"}));
  LadaDeployment d;
  d.addon_version = VARNICA_TRY(r.text("addon_version"));
  d.protocol_version = VARNICA_TRY(r.u32("protocol_version"));
  d.upstream_revision = VARNICA_TRY(r.text("upstream_revision"));
  d.model_revision = VARNICA_TRY(r.text("model_revision"));
  d.backend_compatibility =
      VARNICA_TRY(parse_backend_compatibility(*VARNICA_TRY(r.required("backend_compatibility"))));
  const auto backend = VARNICA_TRY(r.text("selected_backend"));
  const auto parsed = parse_backend(backend);
  // The backend is stored as text, so a name that parse_backend does not know fails the whole
  // record instead of leaving the default Cuda in place.
  if (!parsed) return fmt::format("unknown variant `{}`, expected `cuda` or `xpu`", backend);
  d.selected_backend = *parsed;
  d.selected_package = VARNICA_TRY(r.text("selected_package"));
  // The digests are optional: without the key the map stays empty. A JSON null counts as present,
  // so it fails the object check.
  if (const Json* digests = r.find("artifact_sha256")) {
    if (!digests->is_object()) {
      return fmt::format("invalid type: {}, expected a map for `artifact_sha256`",
                         digests->type_name());
    }
    // A key repeated in this map reaches the loop once, with its last value, because
    // parse_strict_json tolerates repeats under `artifact_sha256`.
    for (const auto& [key, digest] : digests->items()) {
      d.artifact_sha256[key] = VARNICA_TRY(json_text(digest, "artifact_sha256"));
    }
  }
  d.executable = VARNICA_TRY(r.text("executable"));
  d.probe_config = VARNICA_TRY(r.text("probe_config"));
  return d;
}

Result<LadaDeployment, std::string> read_lada_deployment(const fs::path& folder) {
  std::ifstream in(folder / kDeploymentFile, std::ios::binary);
  if (!in) return "Failed to read LADA deployment: " + errno_text(errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return "Failed to read LADA deployment: " + errno_text(errno);
  // An empty file reads without a disk error and is reported as a parse failure, since empty text
  // is not a JSON value.
  auto parsed = parse_lada_deployment(text.str());
  if (!parsed) return "Failed to parse LADA deployment: " + parsed.error();
  return parsed;
}

Result<std::string, std::string> serialize_lada_deployment(const LadaDeployment& d) {
  const auto fail = [](const std::string& cause) {
    return text_failure<std::string>("Failed to serialize LADA deployment: " + cause);
  };
  const auto executable = path_for_record(d.executable);
  if (!executable) return fail(executable.error());
  const auto probe_config = path_for_record(d.probe_config);
  if (!probe_config) return fail(probe_config.error());
  OrderedJson out;
  out["addon_version"] = d.addon_version;
  out["protocol_version"] = d.protocol_version;
  out["upstream_revision"] = d.upstream_revision;
  out["model_revision"] = d.model_revision;
  out["backend_compatibility"] = backend_compatibility_json(d.backend_compatibility);
  out["selected_backend"] = std::string(backend_text(d.selected_backend));
  out["selected_package"] = d.selected_package;
  // The object is created before the loop so that a deployment without digests writes `{}`; the
  // loop alone would leave the key out. The map iterates in key order, so equal records give equal
  // text.
  out["artifact_sha256"] = OrderedJson::object();
  for (const auto& [key, digest] : d.artifact_sha256) out["artifact_sha256"][key] = digest;
  out["executable"] = *executable;
  out["probe_config"] = *probe_config;
  // Invalid UTF-8 in the other texts, such as the selected package, is caught here, when the
  // object is dumped.
  auto text = pretty_json(out);
  if (!text) return fail(text.error());
  return text;
}

// A missing or mistyped step on the way from the file to the section to the value ends in Auto, so
// a damaged setting does not stop the caller.
LadaBackendPreference configured_lada_backend(const fs::path& data_dir) {
  // The section has no defaults: it is what the file holds.
  const Json settings = load_settings_file(data_dir);
  if (!settings.is_object()) return LadaBackendPreference::Auto;
  const auto stored = settings.find("lada");
  if (stored == settings.end() || !stored->is_object()) return LadaBackendPreference::Auto;
  const Json& section = *stored;
  const auto it = section.find("backend");
  if (it == section.end() || !it->is_string()) return LadaBackendPreference::Auto;
  // get_ref throws on a value of another type, so the is_string check has to come first. The
  // reference points into `settings`, which lives until the return.
  const auto& text = it->get_ref<const std::string&>();
  if (text == "cuda") return LadaBackendPreference::Cuda;
  if (text == "xpu") return LadaBackendPreference::Xpu;
  return LadaBackendPreference::Auto;
}

LadaReadiness lada_not_installed(const fs::path& data_dir) {
  return LadaReadiness::of(LadaReadinessStatus::NotInstalled,
                           "Install the LADA add-on to enable video restoration",
                           configured_lada_backend(data_dir));
}

}  // namespace varnica::addons::lada
