// How the routes of one image find it: the query that names it, the library, and the
// caller's visibility of the directory; the lookups below the routes come from
// services/images/lookup. Blocking functions for the handler's job on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "http/readers.hpp"
#include "services/images/lookup.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

using services::images::BatchOutcome;
using services::images::FilePaths;
using services::images::find_path_matching_hash;
using services::images::is_visible;
using services::images::kDirectoryNotFound;
using services::images::kImageFileNotFound;
using services::images::kImageNotFound;
using services::images::LibraryResolver;
using services::images::main_image_visible;
inline constexpr std::string_view kDirectoryIdRequired = "directory_id is required";
inline constexpr std::string_view kLibraryIdRequired = "library_id is required";
inline constexpr std::string_view kFileHashRequired = "file_hash is required";

// The query of the per-image read routes; each route says which keys it requires.
struct ImageQuery {
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> file_hash;
};

// Reads `library_id`, `directory_id` and `file_hash`; other keys are ignored. Refused with
// the reader's 400 "Failed to deserialize query string: ..." texts.
http::Read<ImageQuery> read_image_query(const http::Request& request);

// Batch bodies name pictures in one of two ways:
//
//   "items": [{"library_id": "primary" | uuid | null, "directory_id": 3 | null, "image_id": 7}]
//     Addresses. Each is resolved in its own library and directory; "library_id" absent or
//     null is the primary library; "directory_id" must be given, null naming a row of the
//     library's main database. A library that is not mounted, a directory without a database
//     (or hidden from the caller) or a missing row fails that item alone, its error entry
//     repeating the address: {"directory_id", "error", "id", "library_id"}.
//   "image_ids": [7, 8]
//     Bare ids of the primary library, kept for older callers. An id that several directory
//     databases hold, or a directory database and the main database, names no single picture:
//     the whole request is refused with 400 "Image id {id} names images in several
//     directories" before anything is done. Their error entries are {"error", "id"}.
//
// Giving both keys is refused with 422. The batch routes (delete, move, extract-metadata,
// age-detect, retag) and the collection item routes (add, remove, reorder) read bodies so.
using services::images::ImageRef;
struct BatchSelection {
  std::optional<std::vector<ImageRef>> items;  // set when the body gave `items`
  std::vector<std::int64_t> image_ids;
  std::size_t size() const { return items ? items->size() : image_ids.size(); }
};
http::Read<BatchSelection> read_batch_selection(const http::JsonFields& body);

// One address object of `items` (or a collection's `cover`), refused with 422 when malformed.
http::Read<ImageRef> read_image_ref(const nlohmann::json& item);

// The pictures of a selection: its items, or its bare ids placed in the primary library.
AppResult<std::vector<ImageRef>> selection_refs(app::AppState& state,
                                                const BatchSelection& selection);

// The failures of a batch as error entries, in the batch's order.
nlohmann::json batch_errors_json(const services::images::BatchOutcome& outcome);

// The `image_ids` array of a batch body: signed 64-bit integers, refused with 422 otherwise.
http::Read<std::vector<std::int64_t>> read_image_ids(const http::JsonFields& body);

// An image named within a library.
struct ImageAddress {
  std::string library_id;  // as the client sent it
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

// The address of a route that requires both ids: BadRequest "directory_id is required",
// then "library_id is required".
AppResult<ImageAddress> require_address(const ImageQuery& query, std::int64_t image_id);

// The primary library for an absent id or exactly "primary", else the open library of that
// uuid; NotFound "Library '{id}' not found or not mounted" otherwise.
AppResult<std::shared_ptr<db::Library>> resolve_library(app::AppState& state,
                                                        const std::optional<std::string>& id);

// The request's peer as the visibility rules see it (zone and family lock).
services::Viewer viewer_of(const http::Request& request, const app::AppState& state);

// The directories of `library` the request's peer may see now (zone and family lock);
// nullopt means all of them.
AppResult<services::access::VisibleDirectories> visible_directories(app::AppState& state,
                                                                    db::Library& library,
                                                                    std::string_view peer_ip);

// Success when the peer may see the directory, else `hidden` (the route's own not-found).
AppResult<void> require_visible_directory(app::AppState& state, db::Library& library,
                                          std::string_view peer_ip, std::int64_t directory_id,
                                          AppError hidden);

// One image as a route that requires both ids names it, once the caller may see it.
struct AddressedImage {
  ImageQuery query;
  ImageAddress address;
  std::shared_ptr<db::Library> library;
};
// Reads {image_id} and the query, requires directory_id and library_id, resolves the library
// and checks the caller sees the directory (NotFound "Directory not found" otherwise). Every
// refusal comes as the response to send.
http::Read<AddressedImage> read_visible_image(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
