// Static-file services: a folder, a single file, and a single-page front end whose unknown
// paths answer its index page. Each is an http::Service, safe to call from many threads;
// the files are read on every request (nothing is cached).
#pragma once
#include "http/router.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace varnica::http {

// The content type of a file name, by its extension ("application/octet-stream" when unknown).
std::string content_type_for(const std::filesystem::path& file);
// The same for a path given as text.
std::string content_type_for_name(std::string_view file);
// What std::filesystem::path(path).extension() is, without making a path: the last file
// name's text from its last "." on; empty for none, for "." and "..", and for a name whose
// only "." leads it (".hidden").
std::string_view file_extension(std::string_view path);

// Makes an answer that carries a media file's bytes inert in a browser: it always gets
// "x-content-type-options: nosniff", so the type is taken as sent and never guessed from the
// bytes; a type a browser would run as a page (HTML, XHTML, SVG or any other XML) also gets
// "content-security-policy: sandbox" and "content-disposition: attachment", so it is never
// shown inline on the program's own origin, with that origin's access to the API.
void mark_media_answer(Response& response);

// Serves files below `root` for GET and HEAD (others: 405, allow "GET,HEAD"), with byte
// ranges, conditional requests and last-modified. A folder serves its "index.html". A path
// with a ".." segment, or naming no file, answers 404 with an empty body.
Service static_dir_service(std::filesystem::path root);

// Serves one file, whatever the path, with the same rules.
Service static_file_service(std::filesystem::path file);

// The front end's pages may show pictures and media from any HTTP(S) server and connect to
// any, but run only their own origin's scripts and never load inside another page.
inline constexpr const char* kFrontendContentPolicy =
    "default-src 'self'; img-src 'self' data: blob: http: https:; "
    "media-src 'self' blob: http: https:; connect-src 'self' http: https: ws: wss:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; object-src 'none'; "
    "base-uri 'self'; frame-ancestors 'none'";

// Serves files below `root`; any path that names no file (".." included) answers `index`
// with status 200, so the front end's own router can show it. Its pages carry
// kFrontendContentPolicy.
Service spa_service(std::filesystem::path root, std::filesystem::path index);

}  // namespace varnica::http
