// Generation settings read from image generators' texts: the A1111 "parameters" text and the
// ComfyUI "prompt" node graph, and the outcome of one extraction. Pure functions, safe on
// any thread.
#pragma once
#include "services/metadata/png_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::metadata {

struct GenerationMetadata {
  std::optional<std::string> prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> model_name;
  std::optional<std::string> sampler;
  std::optional<std::string> seed;  // decimal digits (a minus sign only from a ComfyUI graph)
  std::optional<std::int32_t> steps;
  std::optional<double> cfg_scale;
  std::string source;  // "a1111" or "comfyui"
};

enum class MetadataStatus { Success, NoMetadata, ConfigMismatch };
// "success", "no_metadata", "config_mismatch".
std::string_view metadata_status_text(MetadataStatus status);

struct MetadataOutcome {
  MetadataStatus status = MetadataStatus::NoMetadata;
  std::optional<GenerationMetadata> metadata;  // for Success only
  std::optional<std::string> message;          // for ConfigMismatch only
};

MetadataOutcome metadata_result_success(GenerationMetadata metadata);
MetadataOutcome metadata_result_no_metadata();
MetadataOutcome metadata_result_config_mismatch(std::string message);

// True when the map has a "prompt" entry that is valid JSON of any kind.
bool has_comfyui_prompt(const PngTextMap& chunks);

struct ComfyUiMetadata {
  GenerationMetadata metadata;  // source "comfyui"
  bool found_prompts = false;   // a prompt or negative prompt came from the configured nodes
};
// Prompts only from the configured node ids (in their order); sampler values from the first
// sampler node, in ascending byte order of node ids, that has each.
ComfyUiMetadata parse_comfyui_metadata(std::string_view prompt_json,
                                       const std::vector<std::string>& positive_node_ids,
                                       const std::vector<std::string>& negative_node_ids);

// Prompt, negative prompt and the settings line ("Steps: 20, Sampler: ...") of a
// "parameters" text.
GenerationMetadata parse_a1111_metadata(std::string_view parameters);

// Start of the settings line in `text`, never its first line; nothing when there is none.
std::optional<std::size_t> find_settings_line(std::string_view text);
// The trimmed value after "key: " up to the next ",", else the line's end; nothing if empty.
std::optional<std::string> settings_value(std::string_view settings, std::string_view key);
// Fills steps, sampler, CFG scale, seed and model from a settings text.
void parse_a1111_settings(std::string_view settings, GenerationMetadata& metadata);

}  // namespace varnica::services::metadata
