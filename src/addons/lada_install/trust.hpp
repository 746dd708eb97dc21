// What the program trusts of a LADA release: the identity values, the two pinned revisions,
// the pinned URLs, the model table and the package digests. One value holds them all, so a
// test hands its own release in through the same seam the program uses; nothing here is
// read from the environment. Plain values, callable from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::addons::lada {

inline constexpr std::uint32_t kLadaSchemaVersion = 1;
inline constexpr std::string_view kLadaAddonId = "lada";
inline constexpr std::string_view kLadaVersion = "0.1.0";
inline constexpr std::uint32_t kLadaProtocolVersion = 1;
inline constexpr std::string_view kLadaLicenseId = "AGPL-3.0-only";

inline constexpr std::uint64_t LADA_MANIFEST_MAX_BYTES = 2097152;
inline constexpr std::uint64_t LADA_MAX_DOWNLOAD_BYTES = 21474836480ULL;
inline constexpr std::uint64_t LADA_MAX_INSTALLED_BYTES = 32212254720ULL;

struct PinnedLadaModel {
  std::string sha256;
  std::string role;
  std::string variant;
  std::uint64_t size = 0;
  bool default_model = false;
};

struct LadaTrust {
  std::string source_url;
  std::string upstream_repository;
  std::string upstream_revision;
  std::string model_repository;
  std::string model_revision;
  // The release's download folder, without a trailing "/".
  std::string release_base;
  std::map<std::string, PinnedLadaModel> models;
  // The digest each package must carry; a key without one matches no manifest.
  std::map<std::string, std::string> package_sha256;
  // A CA bundle the HTTPS client trusts instead of the system's (tests); empty: the system's.
  std::string ca_file;

  std::string manifest_url() const { return release_base + "/release-manifest.json"; }
};

// The release this build trusts. No package of it is published yet, so its package table
// is empty and every manifest fails the package check.
LadaTrust default_lada_trust();

}  // namespace varnica::addons::lada
