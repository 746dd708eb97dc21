// The EXIF orientation of a still and the turn that shows its pixels upright, as a viewer
// shows the file. Files keep their pixels as stored; only what is drawn from them for the eye
// (previews, thumbnails) and the size it is listed with are upright. Safe from any thread.
#pragma once
#include "services/importer/picture.hpp"

#include <filesystem>

namespace varnica::services::image_ops {

// The EXIF orientation (1 to 8) the image file states; 1 when it states none or cannot be read.
int exif_orientation(const std::filesystem::path& file);

// True for the orientations (5 to 8) whose upright picture has width and height swapped.
bool swaps_sides(int orientation);

// The picture as shown upright under `orientation`; itself for 1 or a value out of range.
importer::Picture upright(importer::Picture picture, int orientation);

}  // namespace varnica::services::image_ops
