// The Auto Tagger's dependency deployment: its virtual environment kept on exactly one
// pinned package set (the GPU runtime preferred, the CPU runtime as the verified fallback),
// with what was deployed and why recorded in dependency-deployment.json in the add-on
// folder. Every function blocks (pip and probe runs): call them on the blocking pool. Two
// reconciles of one folder must not overlap; the add-on manager serialises its starts.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::addons {

inline constexpr std::string_view kTaggerBaseRevision = "2026-07-21-cudnn-9.24.0.43";
inline constexpr std::string_view kTaggerPlatformWord = "linux";
inline constexpr std::string_view kGpuRuntimeSpec = "onnxruntime-gpu[cuda,cudnn]==1.23.2";
inline constexpr std::string_view kCudnnSpec = "nvidia-cudnn-cu12==9.24.0.43";
inline constexpr std::string_view kCpuRuntimeSpec = "onnxruntime==1.23.2";
inline constexpr std::string_view kDeploymentFile = "dependency-deployment.json";

using PackageSet = std::vector<std::string>;

struct AddonDependencyDeployment {
  std::string desired_revision;
  std::string installed_revision;
  std::string runtime;  // "cuda" or "cpu"
  nlohmann::json probe;
  std::optional<std::string> warning;
};

// The set with the cuDNN spec dropped and the GPU runtime spec replaced, in place, by the
// CPU runtime spec.
PackageSet cpu_dependency_set(const PackageSet& set);

// "<base revision>:linux:<entries joined with |>".
std::string dependency_revision(const PackageSet& set);

// The record in `addon_dir`: its object form (unknown keys ignored, no `warning` is null)
// or its five-element array form. An error text when missing or unreadable.
Result<AddonDependencyDeployment, std::string> read_dependency_deployment(
    const std::filesystem::path& addon_dir);

// Replaces the record durably (a synced sibling file renamed over the old one).
Result<void, std::string> write_dependency_deployment(const std::filesystem::path& addon_dir,
                                                      const AddonDependencyDeployment& record);

// Whether the probe report shows the exact pinned versions for "cpu" or "cuda".
bool probe_matches_runtime(std::string_view runtime, const nlohmann::json& probe);

// True when a reconcile is needed: no readable record, another desired revision, a probe that
// does not match, a "cpu" record without warning or on another CPU revision, or any other
// runtime on another revision than the desired one.
bool dependency_deployment_is_stale(const std::filesystem::path& addon_dir,
                                    std::string_view desired_revision,
                                    std::string_view cpu_revision);

// Runs the inline probe with the environment's interpreter (bounded to 120 s, its process
// group killed at the limit) and checks it for `distribution` ("onnxruntime" or
// "onnxruntime-gpu"); the report, or the first failed check's text.
Result<nlohmann::json, std::string> probe_onnx_runtime(const std::filesystem::path& venv_dir,
                                                       std::string_view distribution);

// Re-probes the live environment against the committed record; nothing is written.
Result<nlohmann::json, std::string> verify_dependency_deployment(
    const std::filesystem::path& addon_dir, const std::filesystem::path& venv_dir);

// Installs a set; a set holding the GPU runtime spec replaces the runtime distributions and,
// when that fails, restores the CPU set and fails with a text saying so.
Result<void, std::string> install_addon_packages(std::string_view addon_id, const PackageSet& set,
                                                 const std::filesystem::path& venv_dir);

// Brings the environment to a verified runtime and answers the record written or found
// current. With `invalidate` the old record goes first.
Result<AddonDependencyDeployment, std::string> reconcile_tagger_dependencies(
    const std::filesystem::path& addon_dir, const std::filesystem::path& venv_dir,
    const PackageSet& set, bool invalidate);

// What a start runs: a current record is only verified; a stale one, or one that no longer
// verifies, is reconciled (the latter with invalidation).
Result<void, std::string> run_tagger_dependency_job(const std::filesystem::path& addon_dir,
                                                    const std::filesystem::path& venv_dir,
                                                    const PackageSet& set);

}  // namespace varnica::addons
