// POST /api/images/upload: one file sent as a multipart form, staged privately in the
// temporary folder, moved (never replacing a file) into the target watched folder of the
// primary library and imported from there, so the image's file outlives the request. The
// handler runs on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// The staging extension of an upload's file name: the text after the last "." of its last
// component (a leading "." starts none), kept when it is ASCII letters and digits, else "bin".
std::string upload_extension(std::string_view filename);

AppResult<http::Response> upload_image(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
