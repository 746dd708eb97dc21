// The record of one verified LADA deployment ("deployment.json"), the accelerator
// compatibility table it copies from its release, and the user's accelerator choice from
// the settings. Reading blocks on the disk; callable from any thread.
#pragma once
#include "addons/lada/readiness.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace varnica::addons::lada {

struct CudaCompatibility {
  std::string package;
  std::string variant;
  std::uint32_t minimum_driver_major = 0;
  bool operator==(const CudaCompatibility&) const = default;
};

struct XpuCompatibility {
  std::string package;
  std::vector<std::string> kernel_drivers;
  bool requires_render_node = false;
  bool operator==(const XpuCompatibility&) const = default;
};

struct LadaBackendCompatibility {
  CudaCompatibility cuda;
  XpuCompatibility xpu;
  bool operator==(const LadaBackendCompatibility&) const = default;
};

struct LadaDeployment {
  LadaDeployment() = default;  // not an aggregate: a text must not convert to it
  std::string addon_version;
  std::uint32_t protocol_version = 0;
  std::string upstream_revision;
  std::string model_revision;
  LadaBackendCompatibility backend_compatibility;
  LadaBackend selected_backend = LadaBackend::Cuda;
  std::string selected_package;
  std::map<std::string, std::string> artifact_sha256;
  std::filesystem::path executable;
  std::filesystem::path probe_config;
  bool operator==(const LadaDeployment&) const = default;
};

inline constexpr std::string_view kDeploymentFile = "deployment.json";
inline constexpr std::string_view kRuntimeExecutable = "runtime/bin/varnica-lada-sidecar";

Result<LadaBackendCompatibility, std::string> parse_backend_compatibility(const Json& value);
OrderedJson backend_compatibility_json(const LadaBackendCompatibility& table);

// Reads and parses "deployment.json" of `folder`. Errors: "Failed to read LADA deployment:
// {os error}" and "Failed to parse LADA deployment: {reader error}".
Result<LadaDeployment, std::string> read_lada_deployment(const std::filesystem::path& folder);
Result<LadaDeployment, std::string> parse_lada_deployment(std::string_view text);
// The pretty text of the record in field order; fails only for a path that is not UTF-8.
Result<std::string, std::string> serialize_lada_deployment(const LadaDeployment& deployment);

// The `backend` of the settings' "lada" section: "cuda" and "xpu" exactly, else auto.
LadaBackendPreference configured_lada_backend(const std::filesystem::path& data_dir);

// The readiness without a deployment: simply not installed, on a supported platform.
LadaReadiness lada_not_installed(const std::filesystem::path& data_dir);

}  // namespace varnica::addons::lada
