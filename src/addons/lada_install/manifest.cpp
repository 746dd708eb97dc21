/*
 * Reads a LADA release manifest from JSON text, writes one back, and accepts it when its contents
 * match a given LadaTrust. Text flows through accept_lada_manifest_text:
 * parse_lada_release_manifest checks the shape of the JSON, then validate_lada_manifest compares
 * the values with the trust record. load_local_lada_manifest puts a bounded file read in front of
 * that path and records where the manifest came from. Errors travel as text in the Result, and the
 * first failure ends the work. The size sums skip unknown keys and do no validation, so they
 * belong after acceptance. The functions share no mutable state.
 */
#include "addons/lada_install/manifest.hpp"

#include "core/errno_text.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;

// One text covers every identity field, so the message does not tell which of them differed.
constexpr std::string_view kIdentityMismatch =
    "The LADA release manifest does not match Varnica's trusted release identity";

// Serves both `upstream` and `model_repository`, which have the same three text fields. The values
// are taken as they stand; validate_lada_manifest compares them later.
Result<LadaReleaseIdentity, std::string> read_identity(const Json& v) {
  const auto r = VARNICA_TRY(
      RecordReader::open(v, "struct LadaReleaseIdentity", {"repository", "revision", "license"}));
  LadaReleaseIdentity out;
  out.repository = VARNICA_TRY(r.text("repository"));
  out.revision = VARNICA_TRY(r.text("revision"));
  out.license = VARNICA_TRY(r.text("license"));
  return out;
}

Result<LadaModel, std::string> read_model(const Json& v) {
  const auto r = VARNICA_TRY(RecordReader::open(
      v, "struct LadaModel",
      {"name", "role", "variant", "default", "size", "sha256", "source_url"}));
  LadaModel m;
  m.name = VARNICA_TRY(r.text("name"));
  m.role = VARNICA_TRY(r.text("role"));
  m.variant = VARNICA_TRY(r.text("variant"));
  // `default` may be left out, and default_model then stays false. When present it must read as a
  // boolean, or the whole manifest is refused.
  if (r.find("default")) m.default_model = VARNICA_TRY(r.boolean("default"));
  m.size = VARNICA_TRY(r.u64("size"));
  m.sha256 = VARNICA_TRY(r.text("sha256"));
  m.source_url = VARNICA_TRY(r.text("source_url"));
  return m;
}

Result<LadaArtifact, std::string> read_artifact(const Json& v) {
  const auto r = VARNICA_TRY(
      RecordReader::open(v, "struct LadaArtifact", {"url", "sha256", "size", "installed_size"}));
  LadaArtifact out;
  out.url = VARNICA_TRY(r.text("url"));
  out.sha256 = VARNICA_TRY(r.text("sha256"));
  out.size = VARNICA_TRY(r.u64("size"));
  // Kept as an optional so that "not stated" stays distinct from 0. Validation requires it for
  // packages and gives each case its own message.
  out.installed_size = VARNICA_TRY(r.optional_u64("installed_size"));
  return out;
}

OrderedJson identity_json(const LadaReleaseIdentity& i) {
  OrderedJson out;
  out["repository"] = i.repository;
  out["revision"] = i.revision;
  out["license"] = i.license;
  return out;
}

OrderedJson artifact_json(const LadaArtifact& a) {
  OrderedJson out;
  out["url"] = a.url;
  out["sha256"] = a.sha256;
  out["size"] = a.size;
  // A missing size is written as null instead of being dropped, so the record has the same four
  // keys either way.
  out["installed_size"] = a.installed_size ? OrderedJson(*a.installed_size) : OrderedJson(nullptr);
  return out;
}

// One plain file-name component: not empty, not "." or "..", no separator of either kind.
bool plain_file_name(std::string_view name) {
  // The NUL test matters because a C path call would stop at that byte and see a shorter name than
  // the one checked here.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == name.npos;
}

// Zero is refused and `max` itself is accepted: with max 10, the values 1 and 10 pass while 0 and
// 11 fail.
bool in_range(std::uint64_t v, std::uint64_t max) {
  return v >= 1 && v <= max;
}

// Adds the size that `member` picks from each keyed package. A key the manifest lacks adds 0, and
// a key listed twice counts twice. The builtin reports a sum past 64 bits, so a total of 2^64-1
// plus 1 returns the `overflow` text instead of wrapping to 0.
template <class Member>
Result<std::uint64_t, std::string> sum_sizes(const LadaReleaseManifest& m,
                                             const std::vector<std::string>& keys, Member member,
                                             std::string_view overflow) {
  std::uint64_t total = 0;
  for (const auto& key : keys) {
    const auto it = m.packages.find(key);
    const std::uint64_t add = it == m.packages.end() ? 0 : member(it->second);
    if (__builtin_add_overflow(total, add, &total)) return std::string(overflow);
  }
  return total;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. validate_lada_manifest
// builds the expected package URLs from these names, after it has refused unknown keys.
std::string_view lada_package_file_name(std::string_view key) {
  if (key == kCommonPackage) return "linux-x86_64-common.tar.zst";
  if (key == "linux_x86_64_cuda") return "linux-x86_64-cuda.tar.zst";
  if (key == "linux_x86_64_xpu") return "linux-x86_64-xpu.tar.zst";
  if (key == kModelBundle) return "models.tar.zst";
  return {};
}

// Checks structure and types, not trust: a manifest returned from here may still name any URL or
// digest. Fields are read in a fixed order, so with several bad fields the earliest read one is
// reported.
Result<LadaReleaseManifest, std::string> parse_lada_release_manifest(std::string_view text) {
  const Json v = VARNICA_TRY(parse_strict_json(text));
  const auto r = VARNICA_TRY(RecordReader::open(
      v, "struct LadaReleaseManifest",
      {"schema_version", "addon_id", "version", "protocol_version", "license", "source_url",
       "upstream", "model_repository", "models", "backend_compatibility", "packages",
       "corresponding_source"}));
  LadaReleaseManifest m;
  m.schema_version = VARNICA_TRY(r.u32("schema_version"));
  m.addon_id = VARNICA_TRY(r.text("addon_id"));
  m.version = VARNICA_TRY(r.text("version"));
  m.protocol_version = VARNICA_TRY(r.u32("protocol_version"));
  m.license = VARNICA_TRY(r.text("license"));
  m.source_url = VARNICA_TRY(r.text("source_url"));
  m.upstream = VARNICA_TRY(read_identity(*VARNICA_TRY(r.required("upstream"))));
  m.model_repository = VARNICA_TRY(read_identity(*VARNICA_TRY(r.required("model_repository"))));
  const Json* models = VARNICA_TRY(r.required("models"));
  // Tested before the loop because a JSON object can be iterated too, and its values would then be
  // read as if they were a list.
  if (!models->is_array()) {
    return fmt::format("invalid type: {}, expected a sequence for `models`", models->type_name());
  }
  for (const auto& model : *models) m.models.push_back(VARNICA_TRY(read_model(model)));
  m.backend_compatibility =
      VARNICA_TRY(parse_backend_compatibility(*VARNICA_TRY(r.required("backend_compatibility"))));
  const Json* packages = VARNICA_TRY(r.required("packages"));
  if (!packages->is_object()) {
    return fmt::format("invalid type: {}, expected a map for `packages`", packages->type_name());
  }
  // The map sorts packages by key, so their order in the document is lost. Validation and writing
  // both follow the sorted order.
  for (const auto& [key, artifact] : packages->items()) {
    m.packages[key] = VARNICA_TRY(read_artifact(artifact));
  }
  m.corresponding_source = VARNICA_TRY(read_artifact(*VARNICA_TRY(r.required("corresponding_source"))));
  return m;
}

// Keys are set in the same order as the reader's field list. A field added to the manifest has to
// be added in both functions, or it will not survive a write and a read.
Result<std::string, std::string> serialize_lada_release_manifest(const LadaReleaseManifest& m) {
  OrderedJson out;
  out["schema_version"] = m.schema_version;
  out["addon_id"] = m.addon_id;
  out["version"] = m.version;
  out["protocol_version"] = m.protocol_version;
  out["license"] = m.license;
  out["source_url"] = m.source_url;
  out["upstream"] = identity_json(m.upstream);
  out["model_repository"] = identity_json(m.model_repository);
  // Set to an array before the loop so that an empty model list is written as [] and not as null,
  // which the parser refuses. `packages` gets an empty object for the same reason.
  out["models"] = OrderedJson::array();
  for (const auto& model : m.models) {
    OrderedJson j;
    j["name"] = model.name;
    j["role"] = model.role;
    j["variant"] = model.variant;
    j["default"] = model.default_model;
    j["size"] = model.size;
    j["sha256"] = model.sha256;
    j["source_url"] = model.source_url;
    out["models"].push_back(std::move(j));
  }
  out["backend_compatibility"] = backend_compatibility_json(m.backend_compatibility);
  out["packages"] = OrderedJson::object();
  for (const auto& [key, artifact] : m.packages) out["packages"][key] = artifact_json(artifact);
  out["corresponding_source"] = artifact_json(m.corresponding_source);
  auto text = pretty_json(out);
  if (!text) {
    // Value and error are both std::string here, so a plain return could not say which one is
    // meant; text_failure marks it as the error.
    return text_failure<std::string>("Failed to serialize LADA release manifest: " + text.error());
  }
  return text;
}

Result<boost::urls::url, std::string> parse_https_url(std::string_view text,
                                                      std::string_view label) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    return text_failure<boost::urls::url>(
        fmt::format("Invalid {} URL: {}", label, parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  if (url.scheme() != "https" || url.host().empty()) {
    return text_failure<boost::urls::url>(fmt::format("{} URL must use HTTPS", label));
  }
  // A URL can itself be built from text, so the value is constructed in place to keep it apart
  // from the error side.
  return Result<boost::urls::url, std::string>(boost::system::in_place_value, std::move(url));
}

// Checks form alone. Length is tested first, and both letter cases pass, so a caller comparing
// digests must settle the case itself.
Result<void, std::string> check_sha256_digest(std::string_view text, std::string_view label) {
  const bool hex = text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") ==
                                            std::string_view::npos;
  if (!hex) return fmt::format("{} has an invalid SHA-256 digest", label);
  return {};
}

// Runs from the release identity through models, backends and packages to the source archive.
// Later steps lean on earlier ones: the package key set uses names the backend check has fixed,
// and the URL check relies on that key set.
Result<void, std::string> validate_lada_manifest(const LadaReleaseManifest& m,
                                                 const LadaTrust& trust) {
  const bool identity =
      m.schema_version == kLadaSchemaVersion && m.addon_id == kLadaAddonId &&
      m.version == kLadaVersion && m.protocol_version == kLadaProtocolVersion &&
      m.license == kLadaLicenseId && m.source_url == trust.source_url &&
      m.upstream.repository == trust.upstream_repository &&
      m.upstream.revision == trust.upstream_revision && m.upstream.license == kLadaLicenseId &&
      m.model_repository.repository == trust.model_repository &&
      m.model_repository.revision == trust.model_revision &&
      m.model_repository.license == kLadaLicenseId;
  if (!identity) return std::string(kIdentityMismatch);
  // These texts already equal the trust record, so the URL checks also hold the trust record
  // itself to HTTPS.
  VARNICA_TRY_VOID(parse_https_url(m.source_url, "source"));
  VARNICA_TRY_VOID(parse_https_url(m.upstream.repository, "upstream repository"));
  VARNICA_TRY_VOID(parse_https_url(m.model_repository.repository, "model repository"));

  // Equal counts, unique names and a pin for each name together prove the two sets are the same.
  // With pins a, b, c the list a, a, b has the right count but fails at the second a.
  if (m.models.size() != trust.models.size()) {
    return std::string("The LADA release manifest has an unexpected model set");
  }
  std::set<std::string> seen;
  int detection_defaults = 0;
  int restoration_defaults = 0;
  for (const auto& model : m.models) {
    // insert() yields false in `second` when the name was seen before. The name test runs first,
    // so an unsafe name is not added to the set.
    if (!plain_file_name(model.name) || !seen.insert(model.name).second) {
      return std::string("The LADA release manifest contains an unsafe or duplicate model name");
    }
    const auto pinned = trust.models.find(model.name);
    if (pinned == trust.models.end()) return "Unexpected LADA model: " + model.name;
    const auto& p = pinned->second;
    // The URL is rebuilt from the trusted repository and revision, then compared as exact text.
    // The model digest is also compared exactly, so its letter case must equal the pin's.
    const std::string expected_url = fmt::format("{}/resolve/{}/{}", trust.model_repository,
                                                 trust.model_revision, model.name);
    // A pin without a digest trusts no file.
    if (p.sha256.empty() || model.sha256 != p.sha256 || model.size != p.size ||
        model.role != p.role || model.variant != p.variant ||
        model.default_model != p.default_model || model.source_url != expected_url) {
      return "LADA model identity mismatch: " + model.name;
    }
    VARNICA_TRY_VOID(parse_https_url(model.source_url, "model source"));
    if (model.default_model && model.role == "detection") ++detection_defaults;
    if (model.default_model && model.role == "restoration") ++restoration_defaults;
  }
  // Each role needs exactly one default: none leaves the choice open, and two make it ambiguous. A
  // default with some other role is not counted.
  if (detection_defaults != 1 || restoration_defaults != 1) {
    return std::string("The LADA manifest must select one default detection and restoration model");
  }

  const auto& cuda = m.backend_compatibility.cuda;
  const auto& xpu = m.backend_compatibility.xpu;
  // Variant and driver number are accepted as pairs, so cu128 with 560 fails although both values
  // appear here. The driver list is compared in order, so "xe" before "i915" fails too.
  const bool backends =
      ((cuda.variant == "cu128" && cuda.minimum_driver_major == 570) ||
       (cuda.variant == "cu126" && cuda.minimum_driver_major == 560)) &&
      cuda.package == "linux_x86_64_cuda" && xpu.package == "linux_x86_64_xpu" &&
      xpu.kernel_drivers == std::vector<std::string>{"i915", "xe"} && xpu.requires_render_node;
  if (!backends) return std::string("The LADA release manifest has incompatible backend metadata");

  const std::set<std::string> expected_keys = {std::string(kCommonPackage), cuda.package,
                                               xpu.package, std::string(kModelBundle)};
  // Comparing whole sets refuses a missing package as well as an extra one.
  std::set<std::string> keys;
  for (const auto& [key, artifact] : m.packages) keys.insert(key);
  if (keys != expected_keys) {
    return std::string("The LADA release manifest has an unexpected package topology");
  }
  for (const auto& [key, a] : m.packages) {
    VARNICA_TRY_VOID(parse_https_url(a.url, key + " package"));
    if (a.url != fmt::format("{}/{}", trust.release_base, lada_package_file_name(key))) {
      return key + " has an unexpected package URL";
    }
    VARNICA_TRY_VOID(check_sha256_digest(a.sha256, key));
    if (!in_range(a.size, LADA_MAX_DOWNLOAD_BYTES)) return key + " has an invalid download size";
    // The installed size is optional to the parser but required here, so the installed-size sum of
    // an accepted manifest has no silent zeros.
    if (!a.installed_size) return key + " is missing its installed size";
    if (!in_range(*a.installed_size, LADA_MAX_INSTALLED_BYTES)) {
      return key + " has an invalid installed size";
    }
  }
  // The digests are pinned beside the model table: the manifest is not signed, and these
  // archives carry the code the probe runs.
  for (const auto& [key, a] : m.packages) {
    const auto pin = trust.package_sha256.find(key);
    // The manifest's digest is lowered before the comparison but the pin is not, so pins must be
    // stored in lower case. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    std::string lower = a.sha256;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (pin == trust.package_sha256.end() || pin->second != lower) {
      return key + " does not match the trusted LADA release";
    }
  }
  // The source archive sits outside the package map and has its own fixed URL. Its installed_size
  // may be absent, unlike a package's.
  const auto& source = m.corresponding_source;
  VARNICA_TRY_VOID(parse_https_url(source.url, "corresponding source"));
  if (source.url != trust.release_base + "/source.tar.zst") {
    return std::string("The LADA corresponding source has an unexpected URL");
  }
  VARNICA_TRY_VOID(check_sha256_digest(source.sha256, "corresponding_source"));
  if (!in_range(source.size, LADA_MAX_DOWNLOAD_BYTES)) {
    return std::string("The LADA corresponding source has an invalid download size");
  }
  return {};
}

Result<std::uint64_t, std::string> sum_lada_download_size(const LadaReleaseManifest& m,
                                                          const std::vector<std::string>& keys) {
  return sum_sizes(
      m, keys, [](const LadaArtifact& a) { return a.size; }, "LADA download size overflow");
}

Result<std::uint64_t, std::string> sum_lada_installed_size(const LadaReleaseManifest& m,
                                                           const std::vector<std::string>& keys) {
  // The 0 stands in for a package without an installed size, which can occur in a manifest that
  // was parsed but not validated.
  return sum_sizes(
      m, keys, [](const LadaArtifact& a) { return a.installed_size.value_or(0); },
      "LADA installed size overflow");
}

// Parse errors gain a prefix while validation messages pass unchanged, so the two kinds of refusal
// can be told apart. The manifest is returned after both steps succeed.
Result<LadaReleaseManifest, std::string> accept_lada_manifest_text(std::string_view text,
                                                                   const LadaTrust& trust) {
  auto manifest = parse_lada_release_manifest(text);
  if (!manifest) return "Failed to parse LADA release manifest: " + manifest.error();
  VARNICA_TRY_VOID(validate_lada_manifest(*manifest, trust));
  return manifest;
}

Result<TrustedLadaManifest, std::string> load_local_lada_manifest(const fs::path& path,
                                                                  const LadaTrust& trust) {
  if (!path.is_absolute()) return fmt::format("{} must be an absolute path", kManifestVariable);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // file_size reports an error for a directory. That case is let through here so that the read
  // step below can answer with "Is a directory".
  if (ec && !fs::is_directory(path)) {
    return "Failed to inspect local LADA release manifest: " + ec.message();
  }
  // `size` has meaning only when `ec` is clear. Testing it before the read keeps an oversized file
  // out of memory; a file of exactly the limit is accepted.
  if (!ec && size > LADA_MANIFEST_MAX_BYTES) {
    return std::string("Local LADA release manifest exceeded its maximum size");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Opening a directory as a stream can succeed on Linux, so the stream state alone would not
  // catch it. An empty file passes this test and goes to the parser as empty text.
  if (!in || fs::is_directory(path)) {
    return "Failed to read local LADA release manifest: " +
           (fs::is_directory(path) ? std::string("Is a directory") : errno_text(errno));
  }
  auto manifest = VARNICA_TRY(accept_lada_manifest_text(text.str(), trust));
  // The origin keeps the path beside the manifest, so later code can tell a local manifest from
  // one with a PinnedOrigin.
  return TrustedLadaManifest{std::move(manifest), LocalOrigin{path}};
}

}  // namespace varnica::addons::lada
