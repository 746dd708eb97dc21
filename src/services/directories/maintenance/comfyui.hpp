// The ComfyUI settings of a watched directory: listing the prompt-graph nodes of a few sample
// PNG files beside the stored node choice, and storing that choice and the metadata format.
// Blocking; call from blocking-pool jobs, on any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::directories::maintenance {

// At most this many PNG files are read per listing.
inline constexpr std::size_t kComfyUiSampleLimit = 5;
// Previews of prompt texts longer than this many bytes are cut and end in "...".
inline constexpr std::size_t kSampleTextLimit = 200;

// `text` without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Node ids separated by ",", each trimmed, empty ones dropped; NULL gives none.
std::vector<std::string> parse_node_id_list(const std::optional<std::string>& text);

// The text cut to at most `limit` bytes on a character boundary, with "..." when cut.
std::string preview_text(std::string_view text, std::size_t limit = kSampleTextLimit);

struct ComfyUiNodeEntry {
  std::string node_id;
  std::string node_type;
  std::optional<std::string> field;
  std::optional<std::string> sample_text;
  bool has_text = false;
};

// One entry per node of a prompt graph (a JSON object), in ascending order of node ids.
std::vector<ComfyUiNodeEntry> graph_nodes(const nlohmann::json& graph);

// Has-text entries first, then node ids in byte order; stable.
void sort_comfyui_nodes(std::vector<ComfyUiNodeEntry>& nodes);

// Answers {"current_config": {...}, "nodes": [...], "samples_scanned": n} for a directory.
AppResult<nlohmann::json> collect_comfyui_nodes(db::Library& library, std::int64_t directory_id);

// The three settings a request sets; nothing for a member that keeps its value.
struct ComfyUiConfigUpdate {
  std::optional<std::string> prompt_node_ids;
  std::optional<std::string> negative_node_ids;
  std::optional<std::string> metadata_format;
};

// BadRequest "Invalid metadata_format '{value}'. Must be one of: auto, a1111, comfyui, none"
// unless absent or one of those four.
AppResult<void> check_metadata_format(const std::optional<std::string>& format);

// Stores the members that are present. Answers {"comfyui_negative_node_ids",
// "comfyui_prompt_node_ids", "id", "metadata_format", "updated": true}; BadRequest "No fields
// to update", NotFound "Directory not found".
AppResult<nlohmann::json> apply_comfyui_config(db::Library& library, std::int64_t directory_id,
                                               const ComfyUiConfigUpdate& update);

}  // namespace varnica::services::directories::maintenance
