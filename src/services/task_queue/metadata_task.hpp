// The metadata extraction task: reads the generation settings embedded in an image's PNG
// text chunks by the parser its directory is set to, and stores them in the image's row.
// Blocking functions; run them on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::task_queue {

// A node-id setting as a list: a JSON array of texts (its non-empty texts), else the
// non-empty trimmed pieces between commas. NULL or blank gives an empty list.
std::vector<std::string> parse_node_id_list(const std::optional<std::string>& text);

// The whole task for one payload: finds the file when the payload names none, completes
// the import first when `complete_import` is true, then extracts. A missing file or a file
// without metadata is success.
AppResult<void> run_extract_metadata_task(db::Library& library, const nlohmann::json& payload);

// Extracts and stores the metadata of one image: the picture of the folder `directory_id` (in
// whichever store keeps it; NotFound "Directory not found" for a folder not watched), or
// without a directory id the main database's row of that id.
AppResult<void> extract_image_metadata(db::Library& library, std::int64_t image_id,
                                       std::optional<std::int64_t> directory_id,
                                       const std::string& path);

}  // namespace varnica::services::task_queue
