// A LADA release for the installer's tests: packages made by the test (a fake runtime that
// prints a report, small model files), the trust that pins them, the manifest, and an HTTPS
// server on a loopback port with its own self-signed certificate that serves them, each
// path with a behaviour of its own (404, a stall, a wrong length, a redirect to http).
#pragma once
#include "addons/lada_install/manifest.hpp"
#include "support/lada_archive.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnica::test {

struct ServedFile {
  std::string body;
  // StallHead: no answer at all until released.
  enum class Mode { Normal, NoLength, NotFound, Stall, StallHead, RedirectTo } mode = Mode::Normal;
  std::size_t stall_after = 0;  // Stall: bytes sent before the server stops sending
  std::int64_t declared = -1;   // Normal: a content-length other than the body's
  std::string location;         // RedirectTo: the address of the 302
  std::size_t throttle = 0;     // bytes per send with a yield between (0: all at once)
};

class LadaReleaseServer {
 public:
  // The certificate and key are made under `dir` with the openssl program.
  explicit LadaReleaseServer(const std::filesystem::path& dir);
  ~LadaReleaseServer();

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }
  void serve(const std::string& path, ServedFile file);
  // The paths requested so far, in order.
  std::vector<std::string> requested() const;
  // Ends every stall.
  void release_stalls();

 private:
  void accept_loop();
  void handle(int fd);

  std::filesystem::path dir_;
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stall_cv_;
  bool stalls_released_ = false;
  std::map<std::string, ServedFile> files_;
  std::vector<std::string> requested_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// The ready runtime's script for the report of `backend` ("cuda" or "xpu").
std::string lada_release_runtime(std::string_view backend = "cuda");

// A complete small release: its packages, the trust pinning them, and the manifest.
struct LadaTestRelease {
  // `release_base` is where the manifest says the packages lie; `runtime_script` the fake
  // runtime's shell text.
  LadaTestRelease(const std::filesystem::path& folder, const std::string& release_base,
                  const std::string& runtime_script = lada_release_runtime());

  addons::lada::LadaTrust trust;
  addons::lada::LadaReleaseManifest manifest;
  std::map<std::string, std::string> package_bytes;  // by package key
  std::string manifest_text() const;
  // Writes the manifest and the packages under their file names into `folder` (a local
  // bundle); answers the manifest's path.
  std::filesystem::path write_bundle(const std::filesystem::path& folder) const;
  // Serves the manifest and the packages at the release base's paths.
  void serve_on(LadaReleaseServer& server) const;
  // The path part of a package's URL.
  std::string package_path(const std::string& key) const;
};

}  // namespace varnica::test
