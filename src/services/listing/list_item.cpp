/*
 * Builds the JSON objects of an image list and the URLs inside them. Column values come first
 * through image_columns_json, then the file keys, tags, directory, library and URLs are laid on
 * top of the same object. The small helpers are shared with the main-database list, which
 * assembles its own items from them. Nothing here keeps state, so the result depends on the
 * arguments alone.
 */
#include "services/listing/list_item.hpp"

#include <fmt/format.h>

#include <cmath>

namespace varnica::services::listing {
namespace {

// Both arms are spelled as nlohmann::json so the conditional has one type. An absent value becomes
// an explicit null, which keeps the key in the item.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string image_url(std::int64_t image_id, std::string_view kind,
                      std::optional<std::int64_t> directory_id,
                      const std::optional<std::string>& library_id, std::string_view file_hash) {
  // The directory part brings its own trailing '&', so leaving it out still gives a well-formed
  // query: image 7, "file", no directory and no library yield
  // /api/images/7/file?library_id=primary&file_hash=... with the hash at the end.
  return fmt::format(
      "/api/images/{}/{}?{}library_id={}&file_hash={}", image_id, kind,
      directory_id ? fmt::format("directory_id={}&", *directory_id) : std::string(),
      library_id ? percent_encode_component(*library_id) : std::string("primary"), file_hash);
}

}  // namespace

nlohmann::json tag_label(std::string category, std::string name) {
  return {{"category", std::move(category)}, {"name", std::move(name)}};
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index kHex out of range.
    // Unsigned, 0xC3 splits into 12 and 3 and is written "%C3".
    const auto b = static_cast<unsigned char>(ch);
    // Explicit ASCII ranges keep the result independent of the locale, which isalnum would not.
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string image_thumbnail_url(std::int64_t image_id, std::int64_t directory_id,
                                const std::optional<std::string>& library_id,
                                std::string_view file_hash) {
  return image_url(image_id, "thumbnail", directory_id, library_id, file_hash);
}

std::string image_file_url(std::int64_t image_id, std::int64_t directory_id,
                           const std::optional<std::string>& library_id,
                           std::string_view file_hash) {
  return image_url(image_id, "file", directory_id, library_id, file_hash);
}

std::string main_image_thumbnail_url(std::int64_t image_id,
                                     std::optional<std::int64_t> directory_id,
                                     const std::string& library_id, std::string_view file_hash) {
  // The plain string converts to a filled optional, so the "primary" fallback is not reached from
  // here and the given id is what gets encoded.
  return image_url(image_id, "thumbnail", directory_id, library_id, file_hash);
}

std::string main_image_file_url(std::int64_t image_id, std::optional<std::int64_t> directory_id,
                                const std::string& library_id, std::string_view file_hash) {
  return image_url(image_id, "file", directory_id, library_id, file_hash);
}

nlohmann::json finite_or_null(const std::optional<double>& value) {
  // JSON has no NaN or infinity. The presence test must come first, as it guards the dereference.
  return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json image_columns_json(const ImageListRow& r) {
  nlohmann::json item = nlohmann::json::object();
  item["cfg_scale"] = finite_or_null(r.cfg_scale);
  item["created_at"] = or_null(r.created_at);
  item["duration"] = finite_or_null(r.duration);
  item["file_hash"] = r.file_hash;
  item["file_size"] = or_null(r.file_size);
  item["filename"] = r.filename;
  item["height"] = or_null(r.height);
  item["id"] = r.id;
  item["import_source"] = or_null(r.import_source);
  item["is_favorite"] = or_null(r.is_favorite);
  // The two age keys drop the "detected" of their fields; the other keys match their field names.
  item["max_age"] = or_null(r.max_detected_age);
  item["min_age"] = or_null(r.min_detected_age);
  item["model_name"] = or_null(r.model_name);
  item["negative_prompt"] = or_null(r.negative_prompt);
  item["num_faces"] = or_null(r.num_faces);
  item["original_filename"] = or_null(r.original_filename);
  item["prompt"] = or_null(r.prompt);
  item["rating"] = or_null(r.rating);
  item["sampler"] = or_null(r.sampler);
  item["seed"] = or_null(r.seed);
  item["steps"] = or_null(r.steps);
  item["width"] = or_null(r.width);
  return item;
}

void set_file_keys(nlohmann::json& item, const FileLocation* location) {
  item["file_path"] = location ? nlohmann::json(location->original_path) : nlohmann::json();
  item["file_status"] = location ? location->file_status : std::string(kUnknownFileStatus);
}

nlohmann::json tags_json(const TagLabels& labels, std::int64_t image_id) {
  const auto it = labels.find(image_id);
  // An unlisted image needs array() spelled out, since a default json value would be null.
  return it != labels.end() ? nlohmann::json(it->second) : nlohmann::json::array();
}

std::vector<nlohmann::json> build_image_list_items(
    const std::vector<ImageListRow>& rows, const FileLocations& locations, const TagLabels& labels,
    std::int64_t directory_id, const std::optional<std::string>& library_id,
    const std::optional<std::string>& directory_name) {
  std::vector<nlohmann::json> items;
  items.reserve(rows.size());
  // Locations and labels are joined by image id, so their own order does not matter. A row found
  // in neither still gives an item, with the null path, unknown status and empty tags of the
  // helpers.
  for (const ImageListRow& r : rows) {
    nlohmann::json item = image_columns_json(r);
    const auto loc = locations.find(r.id);
    set_file_keys(item, loc != locations.end() ? &loc->second : nullptr);
    item["directory_id"] = directory_id;
    item["directory_name"] = or_null(directory_name);
    item["file_modified_at"] = or_null(r.file_modified_at);
    // Without a library id this key is null, while the two URLs below say "primary".
    item["library_id"] = or_null(library_id);
    item["tags"] = tags_json(labels, r.id);
    item["thumbnail_url"] = image_thumbnail_url(r.id, directory_id, library_id, r.file_hash);
    item["url"] = image_file_url(r.id, directory_id, library_id, r.file_hash);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace varnica::services::listing
