/*
 * Builds the routing table for single images, batches, uploads and previews on a local router,
 * then nests it under /api/images. Each route wraps a handler function in a lambda that passes it
 * the request and the application state.
 */
#include "routes/images/single_routes.hpp"

#include "routes/images/adjust.hpp"
#include "routes/images/adjustments.hpp"
#include "routes/images/batch_move.hpp"
#include "routes/images/batch_tasks.hpp"
#include "routes/images/curation.hpp"
#include "routes/images/deletion.hpp"
#include "services/task_queue/task_store.hpp"
#include "routes/images/detail.hpp"
#include "routes/images/favorites.hpp"
#include "routes/images/file_info.hpp"
#include "routes/images/media_file.hpp"
#include "routes/images/previews.hpp"
#include "routes/images/rating.hpp"
#include "routes/images/thumbnail.hpp"
#include "routes/images/upload.hpp"

namespace varnica::routes::images {

// Every lambda holds its own copy of the shared_ptr, so the state lives at least as long as the
// routes that use it.
void register_single_image_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  http::Router images;
  images.get("/{image_id}", [state](const http::Request& r) { return get_image_detail(r, *state); });
  images.get("/{image_id}/file", [state](const http::Request& r) { return get_image_file(r, *state); });
  images.get("/{image_id}/thumbnail",
             [state](const http::Request& r) { return get_image_thumbnail(r, *state); });
  images.get("/{image_id}/preview-frames",
             [state](const http::Request& r) { return list_preview_frames(r, *state); });
  images.get("/{image_id}/preview-frame/{frame_index}",
             [state](const http::Request& r) { return get_preview_frame(r, *state); });
  // The same path leads to different handlers by method: POST toggles the favorite, PATCH sets it.
  images.post("/{image_id}/favorite",
              [state](const http::Request& r) { return toggle_favorite(r, *state); });
  images.patch("/{image_id}/favorite",
               [state](const http::Request& r) { return set_favorite(r, *state); });
  // Fixed paths such as this one have two segments, and their last word differs from those after
  // {image_id} under the same method, so the patterns here do not overlap. Keep that so when
  // adding a route: a new "/{image_id}/unfavorite" with POST would match this path too.
  images.post("/curation/unfavorite",
              [state](const http::Request& r) { return unfavorite_images(r, *state); });
  images.patch("/{image_id}/rating",
               [state](const http::Request& r) { return update_rating(r, *state); });
  images.del("/{image_id}", [state](const http::Request& r) { return delete_image(r, *state); });
  images.post("/batch/delete",
              [state](const http::Request& r) { return batch_delete_images(r, *state); });
  images.post("/{image_id}/curation-discard",
              [state](const http::Request& r) { return curation_discard(r, *state); });
  images.post("/{image_id}/curation-restore",
              [state](const http::Request& r) { return curation_restore(r, *state); });
  images.post("/batch/move",
              [state](const http::Request& r) { return batch_move_images(r, *state); });
  // The body limit is given as a callable, so upload_body_limit is read when the router asks for
  // it and not fixed at registration.
  images.streamed(
      http::Method::Post, "/upload",
      [state](const http::Request& r) { return upload_image(r, *state); },
      [state] { return state->upload_body_limit; });
  images.get("/media/file-info",
             [state](const http::Request& r) { return get_file_info(r, *state); });
  namespace tasks = services::task_queue;
  // The three task routes share queue_image_tasks and differ in the task kind and the last flag,
  // which is false for metadata extraction and true for the other two.
  images.post("/batch/extract-metadata", [state](const http::Request& r) {
    return queue_image_tasks(r, *state, tasks::kTaskExtractMetadata, false);
  });
  images.post("/batch/age-detect", [state](const http::Request& r) {
    return queue_image_tasks(r, *state, tasks::kTaskAgeDetect, true);
  });
  images.post("/batch/retag", [state](const http::Request& r) {
    return queue_image_tasks(r, *state, tasks::kTaskTag, true);
  });
  images.post("/{image_id}/preview-adjust",
              [state](const http::Request& r) { return preview_adjustments(r, *state); });
  images.post("/{image_id}/adjust",
              [state](const http::Request& r) { return adjust_image(r, *state); });
  images.get("/{image_id}/preview",
             [state](const http::Request& r) { return get_adjustment_preview(r, *state); });
  images.del("/{image_id}/preview",
             [state](const http::Request& r) { return delete_adjustment_preview(r, *state); });
  // Has to stay last, because `images` is moved from here. The prefix is added now, so
  // "/{image_id}/file" is reached as /api/images/{image_id}/file.
  router.nest("/api/images", std::move(images));
}

}  // namespace varnica::routes::images
