#include "http/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace varnica::http {
namespace {

// The file type bits of what `p` names, or 0 when it names nothing.
mode_t file_type(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

Response method_not_allowed() {
  Response r = empty_response(405);
  r.headers.set("allow", "GET,HEAD");
  return r;
}

bool reads(const Request& req) {
  return req.method == Method::Get || req.method == Method::Head;
}

// The file below `root` that the request path names, or nothing when the path has a ".."
// segment, a NUL byte, or names no file.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root,
                                             const std::string& encoded_path) {
  const std::string path = percent_decode(encoded_path);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path file = root;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string segment = path.substr(i, slash - i);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") file /= segment;
    i = slash + 1;
  }
  // One stat per request on the common path (a file); a folder takes a second for its index.
  mode_t type = file_type(file);
  if (type == S_IFDIR) {
    file /= "index.html";
    type = file_type(file);
  }
  if (type != S_IFREG) return std::nullopt;
  return file;
}

Response serve(const Request& req, const std::filesystem::path& file) {
  auto r = file_response(req, file, content_type_for(file));
  if (!r) return empty_response(404);
  return std::move(*r);
}

}  // namespace

std::string content_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".vtt", "text/vtt"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

Service static_dir_service(std::filesystem::path root) {
  return [root = std::move(root)](const Request& req) {
    if (!reads(req)) return method_not_allowed();
    auto file = resolve(root, req.path);
    if (!file) return empty_response(404);
    return serve(req, *file);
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
    Response r = serve(req, file ? *file : index);
    if (r.headers.get("content-type") == "text/html")
      r.headers.set("content-security-policy", kFrontendContentPolicy);
    return r;
  };
}

}  // namespace varnica::http
