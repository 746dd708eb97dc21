/*
 * Reads image generation settings out of text embedded in pictures, in two forms. The ComfyUI form
 * is a JSON graph of nodes: prompts come from the node ids the caller names, and the other
 * settings from sampler nodes. The A1111 form is plain text, cut into prompt, negative prompt and
 * a settings part that is searched by key. Input that cannot be read leaves fields unset, and
 * small constructors wrap a result with its status.
 */
#include "services/metadata/generation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace varnica::services::metadata {
namespace {

constexpr std::string_view kNegativeMarker = "Negative prompt:";
// The newline is part of the marker, so "Steps:" counts only at the start of a line, and the line
// itself begins one past the match.
constexpr std::string_view kStepsMarker = "\nSteps:";
constexpr std::size_t kMaxSettingsKeyOffset = 20;

// Unicode White_Space in UTF-8 beyond ASCII, the set text trimming removes.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives the byte length of one space character at the front, or 0 for none, which ends the loop of
// trim_start. Wide spaces match as whole sequences, so trimming never splits a UTF-8 character.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_key_char(char c) {
  return is_ascii_digit(c) || is_ascii_upper(c) || (c >= 'a' && c <= 'z') || c == ' ' || c == '_';
}

// Rule of the key-shaped line: a capital first, a short key of letters, digits, spaces and
// underscores, then ": ".
bool looks_like_settings(std::string_view rest) {
  if (rest.size() < 3 || !is_ascii_upper(rest.front())) return false;
  const auto colon = rest.find(": ");
  // `rest` runs to the end of the text, so the colon found may belong to a later line. The length
  // limit and the character check reject that, since a newline is not a key character.
  if (colon == std::string_view::npos || colon > kMaxSettingsKeyOffset) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_key_char(rest[i])) return false;
  }
  return true;
}

// from_chars does not take a leading plus, so one is removed first. The whole text must be a
// number in range: "20" gives 20, while "20 steps" and 3000000000 give nothing.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Casting a double outside the integer's range is undefined, so both ends are checked first. The
// upper test uses >= because the 64-bit maximum rounds up to 2^63 as a double, which no longer
// fits. Fractions are cut off: 20.7 becomes 20.
template <class Int>
Int saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(v);
}

// The seed as decimal text. Integers are kept exactly: going through a double would change
// every seed above 2^53, and generators draw 64-bit seeds. Other numbers saturate.
std::string seed_text(const nlohmann::json& v) {
  // Unsigned comes first because is_number_integer is true for it as well, and reading a seed
  // above INT64_MAX as signed would change its value.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return std::to_string(saturate<std::int64_t>(v.get<double>()));
}

// The order of `keys` is the order of preference: the first that holds non-blank text wins. An
// input linked to another node is an array in the graph, not text, and is passed over.
std::optional<std::string> node_text(const nlohmann::json& graph, const std::string& id,
                                     std::initializer_list<const char*> keys) {
  const auto node = graph.find(id);
  if (node == graph.end() || !node->is_object()) return std::nullopt;
  const auto inputs = node->find("inputs");
  if (inputs == node->end() || !inputs->is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto value = inputs->find(key);
    if (value == inputs->end() || !value->is_string()) continue;
    const auto text = trim(value->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

// Texts follow the order of `ids`, not that of the graph, one per line. Ids without text add no
// blank line, and the result stays unset when none has any.
std::optional<std::string> joined_texts(const nlohmann::json& graph,
                                        const std::vector<std::string>& ids,
                                        std::initializer_list<const char*> keys) {
  std::optional<std::string> out;
  for (const auto& id : ids) {
    auto text = node_text(graph, id, keys);
    if (!text) continue;
    out = out ? *out + "\n" + *text : *text;
  }
  return out;
}

// Matches part of the type name, so "KSamplerAdvanced" and "SamplerCustom" both count. A node
// without a textual class_type leaves the name empty and matches neither test.
bool is_sampler_node(const nlohmann::json& node) {
  std::string kind;
  if (const auto it = node.find("class_type"); it != node.end() && it->is_string()) {
    kind = it->get<std::string>();
  }
  if (kind.find("KSampler") != std::string::npos) return true;
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kind.find("sampler") != std::string::npos;
}

// Fills only fields that are still unset, so the first sampler node with a usable value wins for
// each field, and one result may combine several nodes. A linked input is no number and leaves its
// field open for a later node.
void read_sampler_inputs(const nlohmann::json& inputs, GenerationMetadata& m) {
  auto number = [&](const char* key) -> const nlohmann::json* {
    const auto it = inputs.find(key);
    return it != inputs.end() && it->is_number() ? &*it : nullptr;
  };
  if (!m.seed) {
    if (const auto* v = number("seed")) m.seed = seed_text(*v);
  }
  if (!m.steps) {
    if (const auto* v = number("steps")) m.steps = saturate<std::int32_t>(v->get<double>());
  }
  if (!m.cfg_scale) {
    if (const auto* v = number("cfg")) m.cfg_scale = v->get<double>();
  }
  if (!m.sampler) {
    if (const auto it = inputs.find("sampler_name"); it != inputs.end() && it->is_string()) {
      m.sampler = it->get<std::string>();
    }
  }
}

}  // namespace

std::string_view metadata_status_text(MetadataStatus status) {
  switch (status) {
    case MetadataStatus::Success:
      return "success";
    case MetadataStatus::NoMetadata:
      return "no_metadata";
    case MetadataStatus::ConfigMismatch:
      return "config_mismatch";
  }
  // Reached only by a value outside the enum.
  return "no_metadata";
}

MetadataOutcome metadata_result_success(GenerationMetadata metadata) {
  return {MetadataStatus::Success, std::move(metadata), std::nullopt};
}

MetadataOutcome metadata_result_no_metadata() {
  return {MetadataStatus::NoMetadata, std::nullopt, std::nullopt};
}

MetadataOutcome metadata_result_config_mismatch(std::string message) {
  return {MetadataStatus::ConfigMismatch, std::nullopt, std::move(message)};
}

bool has_comfyui_prompt(const PngTextMap& chunks) {
  const auto it = chunks.find("prompt");
  // Any valid JSON passes, even a bare number; parse_comfyui_metadata is what asks for an object.
  return it != chunks.end() && nlohmann::json::accept(it->second);
}

ComfyUiMetadata parse_comfyui_metadata(std::string_view prompt_json,
                                       const std::vector<std::string>& positive_node_ids,
                                       const std::vector<std::string>& negative_node_ids) {
  ComfyUiMetadata out;
  out.metadata.source = "comfyui";
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value. The
  // caller then gets a result that carries only its source name.
  const auto graph = nlohmann::json::parse(prompt_json, nullptr, false);
  if (graph.is_discarded() || !graph.is_object()) return out;

  GenerationMetadata& m = out.metadata;
  m.prompt = joined_texts(graph, positive_node_ids,
                          {"text", "string", "prompt", "clip_l", "clip_g", "positive"});
  m.negative_prompt = joined_texts(graph, negative_node_ids,
                                   {"text", "string", "prompt", "clip_l", "clip_g", "negative"});
  // nlohmann::json objects iterate in ascending byte order of their keys.
  for (const auto& [id, node] : graph.items()) {
    // Keys are compared as text, so node "10" is read before node "3" and its values take
    // precedence.
    if (!node.is_object() || !is_sampler_node(node)) continue;
    const auto inputs = node.find("inputs");
    if (inputs != node.end() && inputs->is_object()) read_sampler_inputs(*inputs, m);
  }
  // Depends on the prompts alone: sampler settings may be filled in while this is false.
  out.found_prompts = m.prompt.has_value() || m.negative_prompt.has_value();
  return out;
}

// Looks through the whole text for a "Steps:" line with a number before settling for the first
// line that merely looks like a key and value. In "cat", newline, "Steps: 20" the newline is at 3,
// so the result is 4. Both searches need a newline in front, so settings on the very first line
// are not found.
std::optional<std::size_t> find_settings_line(std::string_view text) {
  for (auto pos = text.find(kStepsMarker); pos != std::string_view::npos;
       pos = text.find(kStepsMarker, pos + 1)) {
    const auto after = trim_start(text.substr(pos + kStepsMarker.size()));
    if (!after.empty() && is_ascii_digit(after.front())) return pos + 1;
  }
  for (auto pos = text.find('\n'); pos != std::string_view::npos; pos = text.find('\n', pos + 1)) {
    if (looks_like_settings(text.substr(pos + 1))) return pos + 1;
  }
  return std::nullopt;
}

std::optional<std::string> settings_value(std::string_view settings, std::string_view key) {
  // The colon and space belong to the search, so "Model" does not match "Model hash: ". The first
  // match counts.
  const std::string needle = std::string(key) + ": ";
  const auto at = settings.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = settings.substr(at + needle.size());
  // A value ends at the next comma. From "Steps: 20, Sampler: Euler a, CFG scale: 7" the key
  // "Sampler" gives "Euler a", and the last key, with no comma after it, runs to the line's end.
  auto end = rest.find(',');
  if (end == std::string_view::npos) end = rest.find('\n');
  const auto value = trim(rest.substr(0, end));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// A setting that is missing or does not parse leaves its field as it was.
void parse_a1111_settings(std::string_view settings, GenerationMetadata& m) {
  if (auto v = settings_value(settings, "Steps")) {
    if (auto steps = parse_i32(*v)) m.steps = steps;
  }
  if (auto v = settings_value(settings, "Sampler")) m.sampler = std::move(*v);
  if (auto v = settings_value(settings, "CFG scale")) {
    if (auto cfg = parse_f64(*v)) m.cfg_scale = cfg;
  }
  if (auto v = settings_value(settings, "Seed")) {
    // The seed stays text, so its length has no limit here. Only digits pass, which leaves out -1.
    if (std::all_of(v->begin(), v->end(), is_ascii_digit)) m.seed = std::move(*v);
  }
  if (auto v = settings_value(settings, "Model")) m.model_name = std::move(*v);
}

GenerationMetadata parse_a1111_metadata(std::string_view parameters) {
  GenerationMetadata m;
  m.source = "a1111";
  const auto split = parameters.find(kNegativeMarker);
  const std::string_view first = parameters.substr(0, split);
  m.prompt = std::string(trim(first));
  // Without the marker everything is prompt up to the settings line, if there is one. With it,
  // settings are looked for only after the marker. For "cat", newline, "Negative prompt: blur",
  // newline, "Steps: 20" the prompt is "cat", the negative prompt "blur" and the steps 20.
  if (split == std::string_view::npos) {
    if (const auto n = find_settings_line(first)) {
      m.prompt = std::string(trim(first.substr(0, *n)));
      parse_a1111_settings(first.substr(*n), m);
    }
    return m;
  }
  const std::string_view second = parameters.substr(split + kNegativeMarker.size());
  if (const auto n = find_settings_line(second)) {
    m.negative_prompt = std::string(trim(second.substr(0, *n)));
    if (*n < second.size()) parse_a1111_settings(second.substr(*n), m);
  } else {
    m.negative_prompt = std::string(trim(second));
  }
  return m;
}

}  // namespace varnica::services::metadata
