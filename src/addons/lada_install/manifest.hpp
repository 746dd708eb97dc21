// The LADA release manifest: its records, their JSON reading and writing, and the checks
// that accept a manifest only when it describes the trusted release. Pure functions apart
// from the local load, which reads one file; callable from any thread.
#pragma once
#include "addons/lada/deployment.hpp"
#include "addons/lada_install/trust.hpp"

#include <boost/url/url.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace varnica::addons::lada {

struct LadaReleaseIdentity {
  LadaReleaseIdentity() = default;  // not an aggregate: a text must not convert to it
  std::string repository;
  std::string revision;
  std::string license;
};

struct LadaModel {
  LadaModel() = default;
  std::string name;
  std::string role;
  std::string variant;
  bool default_model = false;
  std::uint64_t size = 0;
  std::string sha256;
  std::string source_url;
};

struct LadaArtifact {
  LadaArtifact() = default;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> installed_size;
};

struct LadaReleaseManifest {
  std::uint32_t schema_version = 0;
  std::string addon_id;
  std::string version;
  std::uint32_t protocol_version = 0;
  std::string license;
  std::string source_url;
  LadaReleaseIdentity upstream;
  LadaReleaseIdentity model_repository;
  std::vector<LadaModel> models;
  LadaBackendCompatibility backend_compatibility;
  std::map<std::string, LadaArtifact> packages;
  LadaArtifact corresponding_source;
};

inline constexpr std::string_view kCommonPackage = "linux_x86_64_common";
inline constexpr std::string_view kModelBundle = "model_bundle";

// The archive file name of a package key; empty for an unknown key.
std::string_view lada_package_file_name(std::string_view key);

// Reads one manifest document; the JSON reader's error text otherwise.
Result<LadaReleaseManifest, std::string> parse_lada_release_manifest(std::string_view text);
// The pretty text of "release-manifest.json".
Result<std::string, std::string> serialize_lada_release_manifest(const LadaReleaseManifest& m);

// An absolute https URL with a host. Errors: "Invalid {label} URL: {error}", "{label} URL
// must use HTTPS".
Result<boost::urls::url, std::string> parse_https_url(std::string_view text,
                                                      std::string_view label);
// 64 ASCII hexadecimal digits of either case; else "{label} has an invalid SHA-256 digest".
Result<void, std::string> check_sha256_digest(std::string_view text, std::string_view label);

// The trusted release's checks in their order; the first failing rule's message.
Result<void, std::string> validate_lada_manifest(const LadaReleaseManifest& m,
                                                 const LadaTrust& trust);

Result<std::uint64_t, std::string> sum_lada_download_size(const LadaReleaseManifest& m,
                                                          const std::vector<std::string>& keys);
Result<std::uint64_t, std::string> sum_lada_installed_size(const LadaReleaseManifest& m,
                                                           const std::vector<std::string>& keys);

struct PinnedOrigin {
  boost::urls::url url;
};
struct LocalOrigin {
  std::filesystem::path manifest;
};
using LadaManifestOrigin = std::variant<PinnedOrigin, LocalOrigin>;

struct TrustedLadaManifest {
  LadaReleaseManifest manifest;
  LadaManifestOrigin origin;
};

inline constexpr std::string_view kManifestVariable = "VARNICA_LADA_RELEASE_MANIFEST";

// Reads, parses and validates the local manifest file `path` (absolute).
Result<TrustedLadaManifest, std::string> load_local_lada_manifest(
    const std::filesystem::path& path, const LadaTrust& trust);

// Reads and validates a downloaded manifest document.
Result<LadaReleaseManifest, std::string> accept_lada_manifest_text(std::string_view text,
                                                                   const LadaTrust& trust);

}  // namespace varnica::addons::lada
