/*
 * Takes one image from a task payload to stored generation settings. The entry function resolves
 * the file path and finishes the import if asked, then the extraction loads the folder's parser
 * settings, opens the database that holds the row, reads the PNG text chunks and lets the format
 * setting choose a parser. Whatever the parser concludes, the row is marked read in the same write
 * as the fields found. A file whose chunks cannot be read returns before that write, so its row
 * stays unmarked.
 */
#include "services/task_queue/metadata_task.hpp"

#include "core/log.hpp"
#include "services/folder_store/tag_rows.hpp"
#include "services/metadata/generation.hpp"
#include "services/metadata/png_text.hpp"
#include "services/task_queue/control.hpp"
#include "services/task_queue/image_import.hpp"
#include "services/task_queue/payload.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace varnica::services::task_queue {

namespace {

using metadata::GenerationMetadata;
using metadata::MetadataOutcome;
using metadata::MetadataStatus;

// These defaults stand when there is no directory id or no matching folder row; a NULL format also
// leaves "auto" in place.
struct MetadataSettings {
  std::string format = "auto";
  std::vector<std::string> prompt_node_ids;
  std::vector<std::string> negative_node_ids;
};

AppResult<MetadataSettings> read_settings(db::Library& library, std::optional<std::int64_t> directory_id) {
  MetadataSettings settings;
  if (!directory_id) return settings;
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = VARNICA_TRY(conn->prepare(
      "SELECT metadata_format, comfyui_prompt_node_ids, comfyui_negative_node_ids FROM watch_directories "
      "WHERE id = ?1"));
  st.bind_all(*directory_id);
  if (!VARNICA_TRY(st.step())) return settings;
  if (auto format = st.get_opt_text(0)) settings.format = *format;
  settings.prompt_node_ids = parse_node_id_list(st.get_opt_text(1));
  settings.negative_node_ids = parse_node_id_list(st.get_opt_text(2));
  return settings;
}

MetadataOutcome from_a1111(const metadata::PngTextMap& chunks) {
  auto it = chunks.find("parameters");
  if (it == chunks.end()) return metadata::metadata_result_no_metadata();
  GenerationMetadata result = metadata::parse_a1111_metadata(it->second);
  // A prompt or a negative prompt is required for success. A chunk that yields only a seed or a
  // step count is treated as no metadata, and those values are not stored.
  if (!result.prompt && !result.negative_prompt) return metadata::metadata_result_no_metadata();
  return metadata::metadata_result_success(std::move(result));
}

MetadataOutcome from_comfyui(const metadata::PngTextMap& chunks, const MetadataSettings& settings) {
  auto it = chunks.find("prompt");
  if (it == chunks.end()) return metadata::metadata_result_no_metadata();
  auto parsed = metadata::parse_comfyui_metadata(it->second, settings.prompt_node_ids, settings.negative_node_ids);
  if (parsed.found_prompts) return metadata::metadata_result_success(std::move(parsed.metadata));
  // Both mismatch results mean that the chunk exists but no prompt came out of it. The message
  // separates a folder with no node ids at all from one whose ids did not lead to a prompt.
  if (settings.prompt_node_ids.empty() && settings.negative_node_ids.empty()) {
    return metadata::metadata_result_config_mismatch("ComfyUI metadata found but no node mapping configured");
  }
  return metadata::metadata_result_config_mismatch("ComfyUI metadata found but configured nodes yielded no prompts");
}

MetadataOutcome choose_outcome(const metadata::PngTextMap& chunks, const MetadataSettings& settings) {
  if (chunks.empty()) return metadata::metadata_result_no_metadata();
  if (settings.format == "a1111") return from_a1111(chunks);
  if (settings.format == "comfyui") return from_comfyui(chunks, settings);
  if (settings.format == "auto") {
    // The choice rests on which chunk is present, and "parameters" wins when both are. If
    // from_a1111 then finds no prompt, the ComfyUI chunk is not tried.
    if (chunks.count("parameters") != 0) return from_a1111(chunks);
    if (metadata::has_comfyui_prompt(chunks)) return from_comfyui(chunks, settings);
  }
  return metadata::metadata_result_no_metadata();  // "none" and unknown formats
}

// The fields of `m` that have a value (the others keep what the row holds), and the mark that
// the row's metadata was read: written in one statement, so a kill leaves either both or
// neither.
std::vector<folder_store::ColumnAssignment> metadata_columns(const GenerationMetadata* m) {
  std::vector<folder_store::ColumnAssignment> fields;
  // A null `m` stands for any outcome but success. The read mark is then the only column written,
  // and values already in the row survive.
  if (m) {
    if (m->prompt) fields.emplace_back("prompt", *m->prompt);
    if (m->negative_prompt) fields.emplace_back("negative_prompt", *m->negative_prompt);
    if (m->model_name) fields.emplace_back("model_name", *m->model_name);
    if (m->sampler) fields.emplace_back("sampler", *m->sampler);
    if (m->seed) fields.emplace_back("seed", *m->seed);
    if (m->steps) fields.emplace_back("steps", static_cast<std::int64_t>(*m->steps));
    if (m->cfg_scale) fields.emplace_back("cfg_scale", *m->cfg_scale);
  }
  fields.emplace_back("metadata_read", std::int64_t{1});
  return fields;
}

}  // namespace

std::vector<std::string> parse_node_id_list(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  if (!text) return ids;
  const std::string trimmed = boost::algorithm::trim_copy(*text);
  if (trimmed.empty()) return ids;
  if (trimmed.front() == '[') {
    // With exceptions off, bad JSON comes back as a value that is not an array, so it falls
    // through to the comma split, as does an array holding anything but strings. The all_of test
    // must come first, because get_ref on a non-string element would throw.
    auto array = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (array.is_array() && std::all_of(array.begin(), array.end(), [](const auto& v) { return v.is_string(); })) {
      for (const auto& v : array) {
        if (!v.template get_ref<const std::string&>().empty()) ids.push_back(v.template get<std::string>());
      }
      return ids;
    }
  }
  std::size_t start = 0;
  // For "6,7" the first pass finds the comma at 1 and takes "6". The second starts at 2, finds
  // none, uses the size 3 as the end and takes "7"; start becomes 4 and the loop ends. After a
  // trailing comma, start equals the size, where substr still gives an empty piece that is
  // dropped.
  while (start <= trimmed.size()) {
    const std::size_t comma = std::min(trimmed.find(',', start), trimmed.size());
    std::string piece = boost::algorithm::trim_copy(trimmed.substr(start, comma - start));
    if (!piece.empty()) ids.push_back(std::move(piece));
    start = comma + 1;
  }
  return ids;
}

AppResult<void> extract_image_metadata(db::Library& library, std::int64_t image_id,
                                       std::optional<std::int64_t> directory_id, const std::string& path) {
  const MetadataSettings settings = VARNICA_TRY(read_settings(library, directory_id));
  // The store holds the row: the folder's picture, or without a folder the main database's.
  std::optional<folder_store::FolderStore> store;
  std::optional<db::PooledConnection> main;
  // Exactly one of `store` and `main` is filled, which is what makes the dereference of `main`
  // valid in the write below. Opening before the file is read also means that an unwatched folder
  // is reported even if the file is unreadable.
  if (directory_id) {
    store.emplace(VARNICA_TRY(folder_store::FolderStore::open(library, *directory_id)));
  } else {
    main.emplace(VARNICA_TRY(library.pool->get()));
  }

  auto chunks = metadata::read_png_text_chunks(path);
  if (!chunks) return {};  // an unreadable file has nothing to store
  const MetadataOutcome outcome = choose_outcome(*chunks, settings);
  const auto columns =
      metadata_columns(outcome.status == MetadataStatus::Success ? &*outcome.metadata : nullptr);
  const auto written = store ? folder_store::set_image_columns(*store, image_id, columns)
                             : folder_store::set_main_image_columns(**main, image_id, columns);
  if (!written) {
    const std::string message = "Database update failed: " + written.error().message;
    log_warn(kLogTarget, fmt::format("[TaskQueue] Metadata extraction error for image #{}: {}", image_id, message));
    // Failing the task lets it be retried; reporting success would lose the metadata.
    return AppError::internal(message);
  }
  switch (outcome.status) {
    case MetadataStatus::Success: {
      const std::string& format = outcome.metadata->source;
      log_info(kLogTarget, fmt::format("[TaskQueue] Metadata extracted for image #{} (format: {})", image_id,
                                       format.empty() ? "unknown" : format));
      return {};
    }
    // A mismatch counts as a finished task, since a retry with the same file and settings would
    // end the same way.
    case MetadataStatus::ConfigMismatch:
      log_info(kLogTarget, fmt::format("[TaskQueue] Metadata config mismatch for image #{}: {}", image_id,
                                       outcome.message.value_or("")));
      return {};
    case MetadataStatus::NoMetadata:
      return {};  // routine; not logged at the levels this program writes
  }
  return {};
}

AppResult<void> run_extract_metadata_task(db::Library& library, const nlohmann::json& payload) {
  const auto image_id = payload_int(payload, "image_id");
  const auto directory_id = payload_int(payload, "directory_id");
  const bool complete_import = payload_bool(payload, "complete_import", false);
  std::string path = payload_text(payload, "image_path").value_or("");
  if (path.empty() && image_id && directory_id) {
    path = folder_store::first_existing_file_path(library, *directory_id, *image_id).value_or("");
  }
  // Completion runs before extraction, and its error ends the task with no metadata read. It does
  // not depend on a path having been found; only the extraction below does.
  if (complete_import && image_id && directory_id) {
    VARNICA_TRY_VOID(complete_image_import(path, library, *image_id, *directory_id));
  }
  std::error_code ec;
  // The error_code overload does not throw on a file system error but gives false, so a path that
  // cannot be examined is handled as a missing file.
  if (image_id && !path.empty() && std::filesystem::exists(path, ec)) {
    return extract_image_metadata(library, *image_id, directory_id, path);
  }
  return {};
}

}  // namespace varnica::services::task_queue
