/*
 * Answers GET and HEAD requests from files on disk. Each service turns away other methods first,
 * then picks its file: the folder services map the request path to an opened descriptor through
 * resolve, while a fixed file is passed on by its path. Both routes end in file_response, with a
 * content type taken from the file's extension. An opened file keeps its descriptor and fstat
 * result together, so the answer describes the very file that was opened. The services hold just
 * their captured paths, which requests read but do not change.
 */
#include "http/static_files.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace varnica::http {
namespace {

Response method_not_allowed() {
  Response r = empty_response(405);
  r.headers.set("allow", "GET,HEAD");
  return r;
}

bool reads(const Request& req) {
  return req.method == Method::Get || req.method == Method::Head;
}

// A regular file, opened, with what fstat said of it; closed unless handed on.
struct OpenedFile {
  std::string path;
  int fd = -1;
  struct stat st {};
  OpenedFile() = default;
  // Leaves -1 in the source, so exactly one object closes the descriptor.
  OpenedFile(OpenedFile&& o) noexcept
      : path(std::move(o.path)), fd(std::exchange(o.fd, -1)), st(o.st) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `file` and reports its type; non-blocking, so a FIFO planted there never holds the
// request (regular files ignore the flag).
mode_t open_file(std::string file, OpenedFile& out) {
  out.path = std::move(file);
  out.fd = ::open(out.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Zero matches neither S_IFREG nor S_IFDIR, so resolve treats a failure as no file. When only
  // fstat fails, the descriptor stays in `out` and its destructor closes it.
  if (out.fd < 0 || ::fstat(out.fd, &out.st) != 0) return 0;
  return out.st.st_mode & S_IFMT;
}

// The file below `root` that the request path names, opened, or nothing when the path has a
// ".." segment, a NUL byte, or names no file.
std::optional<OpenedFile> resolve(const std::filesystem::path& root,
                                  const std::string& encoded_path) {
  // Decoded before it is split, so an escaped dot or slash is judged as the character it stands
  // for.
  const std::string path = percent_decode(encoded_path);
  // open() ends the name at the first NUL, so the path checked here would differ from the path
  // opened.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Joined as text and made a path once: each path append splits the whole path again.
  std::string joined = root.native();
  std::size_t i = 0;
  // With root "/srv", the path "/a//./b.png" gives the segments "", "a", "", "." and "b.png", and
  // leaves "/srv/a/b.png". An empty path makes one pass with an empty segment and leaves the root
  // itself.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view segment = std::string_view(path).substr(i, slash - i);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      if (!joined.empty() && joined.back() != '/') joined += '/';
      joined += segment;
    }
    i = slash + 1;
  }
  // The file is opened once and examined through its descriptor: no separate stat on the
  // common path; a folder takes a second open for its index. Kept as text throughout: a
  // std::filesystem::path splits itself into components whenever it is made.
  std::optional<OpenedFile> opened(std::in_place);
  mode_t type = open_file(joined, *opened);
  if (type == S_IFDIR) {
    // Destroys the folder's OpenedFile, which closes its descriptor, before a new one takes the
    // index. Move assignment is deleted, so the object is rebuilt in place.
    opened.emplace();
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += "index.html";
    type = open_file(std::move(joined), *opened);
  }
  // Also turns away FIFOs, sockets, devices and an "index.html" that is itself a folder.
  if (type != S_IFREG) return std::nullopt;
  return opened;
}

Response serve(const Request& req, const std::filesystem::path& file) {
  auto r = file_response(req, file, content_type_for(file));
  if (!r) return empty_response(404);
  return std::move(*r);
}

Response serve(const Request& req, OpenedFile&& file) {
  // The exchange hands the descriptor over and leaves -1, so the destructor of `file` does not
  // close it as well. The type comes from the path really opened: a request for a folder gets that
  // of "index.html".
  return file_response(req, std::exchange(file.fd, -1), file.st, content_type_for_name(file.path));
}

}  // namespace

std::string_view file_extension(std::string_view path) {
  // Cutting at the last slash first keeps a folder's dot out: "/v1.2/readme" has no extension,
  // while "/v1.2/a.tar.gz" has ".gz". The result points into `path` and must not outlive it.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

std::string content_type_for(const std::filesystem::path& file) {
  return content_type_for_name(file.native());
}

std::string content_type_for_name(std::string_view file) {
  // Built once, on the first call, and only read afterwards, so concurrent calls need no lock.
  // Keys are lower case with their dot, as the lookup below expects.
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".txt", "text/plain"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".bmp", "image/bmp"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},  {".tif", "image/tiff"},
      {".tiff", "image/tiff"},      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},        {".vtt", "text/vtt"},
  };
  std::string ext(file_extension(file));
  // "IMG.JPG" is looked up as ".jpg". The parameter is unsigned because tolower is undefined for
  // negative values, which a plain char above 127 may have.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void mark_media_answer(Response& response) {
  // Set before the early returns, so an answer without a content type gets it too.
  response.headers.set("x-content-type-options", "nosniff");
  const std::string* type = response.headers.find("content-type");
  if (!type) return;
  // Parameters are cut off before comparing: "Text/HTML; charset=utf-8" becomes "text/html".
  // Without a ";" the whole value is kept.
  std::string media(trim_blanks(std::string_view(*type).substr(0, type->find(';'))));
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool page = media == "text/html" || media == "application/xhtml+xml" ||
                    media == "text/xml" || media == "application/xml" || media.ends_with("+xml");
  if (!page) return;
  response.headers.set("content-security-policy", "sandbox");
  response.headers.set("content-disposition", "attachment");
}

Service static_dir_service(std::filesystem::path root) {
  return [root = std::move(root)](const Request& req) {
    if (!reads(req)) return method_not_allowed();
    auto file = resolve(root, req.path);
    if (!file) return empty_response(404);
    return serve(req, std::move(*file));
  };
}

Service static_file_service(std::filesystem::path file) {
  return [file = std::move(file)](const Request& req) {
    if (!reads(req)) return method_not_allowed();
    return serve(req, file);
  };
}

Service spa_service(std::filesystem::path root, std::filesystem::path index) {
  return [root = std::move(root), index = std::move(index)](const Request& req) {
    if (!reads(req)) return method_not_allowed();
    auto file = resolve(root, req.path);
    // The index is opened by path on each fallback, and a missing index ends in the 404 of serve.
    Response r = file ? serve(req, std::move(*file)) : serve(req, index);
    // An exact comparison suffices because the type table gives "text/html" without parameters;
    // the fallback index is covered as well as pages found below `root`.
    if (r.headers.get("content-type") == "text/html")
      r.headers.set("content-security-policy", kFrontendContentPolicy);
    return r;
  };
}

}  // namespace varnica::http
