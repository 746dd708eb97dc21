// The JSON item of one image in an image list, and the thumbnail and file URL forms that
// every route answering an image uses. Pure functions, callable from any thread.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnica::services::listing {

// One row of a directory database's `images` table as the list reads it.
struct ImageListRow {
  std::int64_t id = 0;
  std::string filename;
  std::optional<std::string> original_filename;
  std::string file_hash;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int64_t> file_size;
  std::optional<double> duration;
  std::optional<std::string> rating;
  std::optional<bool> is_favorite;
  std::optional<std::string> prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> model_name;
  std::optional<std::string> sampler;
  std::optional<std::string> seed;
  std::optional<std::int32_t> steps;
  std::optional<double> cfg_scale;
  std::optional<std::int32_t> num_faces;
  std::optional<std::int32_t> min_detected_age;
  std::optional<std::int32_t> max_detected_age;
  std::optional<std::string> created_at;
  std::optional<std::string> import_source;
  std::optional<std::string> file_modified_at;
};

// Where an image's file lies: `original_path` and `file_status` of one of its file rows.
struct FileLocation {
  std::string original_path;
  std::string file_status;
};
using FileLocations = std::unordered_map<std::int64_t, FileLocation>;
// Per image id, its tag labels {"category","name"} in order.
using TagLabels = std::unordered_map<std::int64_t, std::vector<nlohmann::json>>;

// The tag label object {"category": ..., "name": ...}.
nlohmann::json tag_label(std::string category, std::string name);

// Copies ASCII letters, digits and "-._~"; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode_component(std::string_view text);

// "/api/images/{id}/thumbnail?directory_id={d}&library_id={L}&file_hash={hash}" with L
// percent-encoded, or "primary" without a library id; the hash is written as stored.
std::string image_thumbnail_url(std::int64_t image_id, std::int64_t directory_id,
                                const std::optional<std::string>& library_id,
                                std::string_view file_hash);
// The same with "/file" in place of "/thumbnail".
std::string image_file_url(std::int64_t image_id, std::int64_t directory_id,
                           const std::optional<std::string>& library_id,
                           std::string_view file_hash);

// The same two for an image of a library's main database, with the directory of its file row
// where it has one: "/api/images/{id}/thumbnail?[directory_id={d}&]library_id={L}&file_hash=
// {hash}", which the serving routes answer from the main database.
std::string main_image_thumbnail_url(std::int64_t image_id,
                                     std::optional<std::int64_t> directory_id,
                                     const std::string& library_id, std::string_view file_hash);
std::string main_image_file_url(std::int64_t image_id, std::optional<std::int64_t> directory_id,
                                const std::string& library_id, std::string_view file_hash);

// A finite number as JSON, anything else (none, NaN, infinities) as null.
nlohmann::json finite_or_null(const std::optional<double>& value);

// The file status of an image whose file rows were not found.
inline constexpr std::string_view kUnknownFileStatus = "unknown";

// The keys an item takes from the image's own columns (22 of them; no file_modified_at).
nlohmann::json image_columns_json(const ImageListRow& row);
// Sets `file_path` and `file_status` from the image's file location (null and "unknown"
// without one).
void set_file_keys(nlohmann::json& item, const FileLocation* location);
// The image's tag labels as a JSON array, empty when it has none.
nlohmann::json tags_json(const TagLabels& labels, std::int64_t image_id);

// One item per row, in row order, with the 31 keys of a directory image. Never fails.
std::vector<nlohmann::json> build_image_list_items(
    const std::vector<ImageListRow>& rows, const FileLocations& locations, const TagLabels& labels,
    std::int64_t directory_id, const std::optional<std::string>& library_id,
    const std::optional<std::string>& directory_name);

}  // namespace varnica::services::listing
