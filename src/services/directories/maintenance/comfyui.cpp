/*
 * Finds the prompt nodes inside a watched directory's ComfyUI images and stores which of them to
 * use. A listing loads the directory's row, gathers a few PNG files, parses the "prompt" text of
 * each as a JSON graph and merges the nodes by id before sorting them. Storing builds one UPDATE
 * from just the settings that are present. The format check stands apart: apply_comfyui_config
 * does not call it, so a caller that wants the value checked runs it first. No state is kept
 * between calls.
 */
#include "services/directories/maintenance/comfyui.hpp"

#include "services/directories/maintenance/common.hpp"
#include "services/directories/maintenance/tree_walk.hpp"
#include "services/importer/file_identity.hpp"
#include "services/metadata/png_text.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

// The order is a priority: graph_nodes takes the first of these inputs that holds non-blank text,
// so a node with both "text" and "positive" shows its "text".
constexpr std::array<std::string_view, 7> kPromptInputs = {
    "text", "string", "prompt", "clip_l", "clip_g", "positive", "negative"};

// Wider than the ASCII test: U+00A0 and the ideographic space U+3000 count, the zero-width space
// U+200B does not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `i` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length, e.g. 0xE3 is below 0xF0 and so starts 3 bytes. `i` must
  // be at a lead byte, since a continuation byte would be taken for a 2-byte start.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, which keeps the reads below in
  // bounds and still lets callers advance.
  if (i + len > s.size()) return {b, 1};
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000.
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

// The byte where the last code point of s[0, end) starts.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // `end` must be above 0 or this wraps around; the loop in trim_unicode_space ensures it with end
  // > begin.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::vector<fs::path> sample_pngs(const fs::path& root, bool recursive) {
  std::vector<fs::path> samples;
  walk_tree(root, recursive ? kUnlimitedDepth : 1, [&](const WalkEntry& entry) {
    if (entry.is_regular_file && services::importer::lowercase_extension(entry.path) == "png") {
      samples.push_back(entry.path);
    }
    // False once the fifth PNG is in, which ends the walk, so a large tree is not read through for
    // a few samples.
    return samples.size() < kComfyUiSampleLimit;
  });
  return samples;
}

// Absent members become JSON null, so an entry has the same five keys with or without text.
nlohmann::json entry_json(const ComfyUiNodeEntry& e) {
  return nlohmann::json{
      {"field", e.field ? nlohmann::json(*e.field) : nlohmann::json()},
      {"has_text", e.has_text},
      {"node_id", e.node_id},
      {"node_type", e.node_type},
      {"sample_text", e.sample_text ? nlohmann::json(*e.sample_text) : nlohmann::json()}};
}

nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

}  // namespace

// The result is a view into `text` and must not outlive it. Blank text gives an empty view, as the
// first loop then runs to the end.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> parse_node_id_list(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  if (!text) return ids;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest, so the last piece is
    // handled before the loop ends. " 12, ,7" gives "12" and "7"; order and duplicates are kept.
    const auto piece = trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

std::string preview_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. With limit 200 and a 3-byte character at bytes 199 to 201, the cut moves back to
  // 199. The "..." comes on top of the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::vector<ComfyUiNodeEntry> graph_nodes(const nlohmann::json& graph) {
  std::vector<ComfyUiNodeEntry> nodes;
  for (const auto& [id, node] : graph.items()) {
    ComfyUiNodeEntry entry;
    entry.node_id = id;
    // Stays for a node that is no object or has no string class_type; such nodes are listed too.
    entry.node_type = "Unknown";
    if (node.is_object()) {
      const auto type = node.find("class_type");
      if (type != node.end() && type->is_string()) entry.node_type = type->get<std::string>();
      const auto inputs = node.find("inputs");
      if (inputs != node.end() && inputs->is_object()) {
        for (const std::string_view name : kPromptInputs) {
          const auto value = inputs->find(std::string(name));
          // An input wired to another node is an array in a ComfyUI prompt, not a string, so the
          // next name is tried.
          if (value == inputs->end() || !value->is_string()) continue;
          // The reference matters: `trimmed` points into the graph's own string, while a copy made
          // here would be gone by the next line.
          const auto trimmed = trim_unicode_space(value->get_ref<const std::string&>());
          if (trimmed.empty()) continue;
          entry.field = std::string(name);
          entry.sample_text = preview_text(trimmed);
          entry.has_text = true;
          break;
        }
      }
    }
    nodes.push_back(std::move(entry));
  }
  return nodes;
}

void sort_comfyui_nodes(std::vector<ComfyUiNodeEntry>& nodes) {
  // Ids compare as text, so "10" comes before "9".
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    if (a.has_text != b.has_text) return a.has_text;
    return a.node_id < b.node_id;
  });
}

AppResult<nlohmann::json> collect_comfyui_nodes(db::Library& library, std::int64_t directory_id) {
  auto main = VARNICA_TRY(main_connection(library));
  std::string root;
  bool recursive = true;
  std::optional<std::string> prompt_ids, negative_ids;
  {
    auto st = main->prepare(
        "SELECT path, recursive, comfyui_prompt_node_ids, comfyui_negative_node_ids "
        "FROM watch_directories WHERE id = ?1");
    if (!st) return AppError::not_found("Directory not found");
    st->bind(1, directory_id);
    auto found = st->step();
    // A failed step, a missing row and a NULL path all get the same answer.
    if (!found || !*found || st->is_null(0)) return AppError::not_found("Directory not found");
    root = st->get_text(0);
    recursive = st->get_int64(1) != 0;
    prompt_ids = st->get_opt_text(2);
    negative_ids = st->get_opt_text(3);
  }
  if (!metadata_readable(root)) return AppError::bad_request("Directory path does not exist");

  const auto samples = sample_pngs(root, recursive);
  std::set<std::string> listed;
  std::vector<ComfyUiNodeEntry> nodes;
  for (const auto& sample : samples) {
    auto chunks = services::metadata::read_png_text_chunks(path_text(sample));
    // A file skipped here or below still counts in samples_scanned.
    if (!chunks) continue;
    const auto prompt = chunks->find("prompt");
    if (prompt == chunks->end()) continue;
    // With exceptions off, broken JSON gives a discarded value, which is no object and so is
    // skipped by the next test.
    const auto graph = nlohmann::json::parse(prompt->second, nullptr, false);
    if (!graph.is_object()) continue;
    for (auto& entry : graph_nodes(graph)) {
      // The insert fails for an id met in an earlier sample, so node "6" keeps the type and text
      // of the first PNG that has it.
      if (listed.insert(entry.node_id).second) nodes.push_back(std::move(entry));
    }
  }
  sort_comfyui_nodes(nodes);

  // Starting from an array makes an empty listing [] instead of null.
  nlohmann::json listed_nodes = nlohmann::json::array();
  for (const auto& node : nodes) listed_nodes.push_back(entry_json(node));
  return nlohmann::json{{"current_config",
                         {{"comfyui_negative_node_ids", parse_node_id_list(negative_ids)},
                          {"comfyui_prompt_node_ids", parse_node_id_list(prompt_ids)}}},
                        {"nodes", std::move(listed_nodes)},
                        {"samples_scanned", static_cast<std::int64_t>(samples.size())}};
}

AppResult<void> check_metadata_format(const std::optional<std::string>& format) {
  // Absent means the stored format is kept; the match is case-sensitive, so "Auto" is refused.
  if (!format || *format == "auto" || *format == "a1111" || *format == "comfyui" ||
      *format == "none") {
    return {};
  }
  return AppError::bad_request("Invalid metadata_format '" + *format +
                               "'. Must be one of: auto, a1111, comfyui, none");
}

AppResult<nlohmann::json> apply_comfyui_config(db::Library& library, std::int64_t directory_id,
                                               const ComfyUiConfigUpdate& update) {
  auto main = VARNICA_TRY(main_connection(library));
  std::string assignments;
  std::vector<const std::string*> values;
  const std::pair<const char*, const std::optional<std::string>*> columns[] = {
      {"comfyui_prompt_node_ids = ?", &update.prompt_node_ids},
      {"comfyui_negative_node_ids = ?", &update.negative_node_ids},
      {"metadata_format = ?", &update.metadata_format},
  };
  for (const auto& [assignment, value] : columns) {
    // Only an absent member is left out. An empty string is stored, and for the id columns it
    // reads back as an empty list.
    if (!*value) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments += assignment;
    values.push_back(&**value);
  }
  // An empty SET list would be a syntax error in the SQL.
  if (values.empty()) return AppError::bad_request("No fields to update");

  // The column names are fixed texts; only the values come from the request, bound.
  auto st =
      VARNICA_TRY(main->prepare("UPDATE watch_directories SET " + assignments + " WHERE id = ?"));
  // The plain "?" marks are numbered by position, so values are bound in the order their
  // assignments were added, with the id last. Prompt ids and format alone give indexes 1 and 2,
  // and the id 3.
  int index = 0;
  for (const std::string* value : values) st.bind(++index, *value);
  st.bind(++index, directory_id);
  VARNICA_TRY_VOID(st.run());
  // SQLite counts a matched row as changed even when its values stay the same, so 0 means there is
  // no such id.
  if (main->changes() == 0) return AppError::not_found("Directory not found");
  return nlohmann::json{{"comfyui_negative_node_ids", optional_json(update.negative_node_ids)},
                        {"comfyui_prompt_node_ids", optional_json(update.prompt_node_ids)},
                        {"id", directory_id},
                        {"metadata_format", optional_json(update.metadata_format)},
                        {"updated", true}};
}

}  // namespace varnica::services::directories::maintenance
