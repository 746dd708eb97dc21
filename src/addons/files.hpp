// The files of an add-on in the data folder: its folder, virtual environment, install
// marker and state file, the sidecar scripts the program carries, the pip requirements of
// an install, and the Python version check of the Auto Tagger. Thread-safe; file work blocks.
#pragma once
#include "addons/catalog.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::addons {

namespace fs = std::filesystem;

fs::path addon_dir(const fs::path& data_dir, std::string_view id);
fs::path addon_venv_dir(const fs::path& data_dir, std::string_view id);
// The environment's interpreter: venv/bin/python.
fs::path venv_python_path(const fs::path& data_dir, std::string_view id);
fs::path installed_marker_path(const fs::path& data_dir, std::string_view id);
fs::path addon_state_path(const fs::path& data_dir, std::string_view id);

// Python add-on: the venv path exists (as anything); managed bundle: its deployment record
// reads; built-in: the marker exists. Every failure counts as not installed.
bool is_addon_installed(const fs::path& data_dir, const AddonCatalogEntry& entry);

// Writes {"enabled": <flag>} (two-space indent) to state.json through a temporary file and
// a rename. Failures are logged, never reported: the caller goes on as if it worked.
void write_addon_state(const fs::path& data_dir, std::string_view id, bool enabled);

// The `enabled` member of state.json; nothing when the file is missing or not that shape.
std::optional<bool> read_addon_enabled(const fs::path& data_dir, std::string_view id);

using SourceFile = std::pair<std::string, std::string>;  // file name, text

// The scripts written into a Python add-on's folder before each start, in order (app.py,
// the modules it imports, then the guard module); empty for any other id.
std::vector<SourceFile> addon_sources(std::string_view id);

// Writes the whole text, creating or replacing the file.
Result<void> write_file(const fs::path& path, std::string_view text);

// "uvicorn[standard]", "fastapi", then the catalog packages; the Auto Tagger's plain
// onnxruntime is exchanged for the accelerated runtime and its cuDNN.
std::vector<std::string> addon_dependency_list(std::string_view id,
                                               const std::vector<std::string>& packages);

// Runs `python --version` and accepts 3.10 to 3.13; else a message naming the problem.
Result<void, std::string> check_tagger_python_version(const fs::path& python);

// The version text check of check_tagger_python_version, on the joined output.
Result<void, std::string> check_python_version_text(const std::string& python,
                                                    const std::string& output);

}  // namespace varnica::addons
