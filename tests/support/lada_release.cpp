/*
 * Makes a small but complete release and serves it over TLS on a loopback port. LadaTestRelease
 * builds the packages, pins their digests in the trust and derives the manifest from it; serve_on
 * then registers the bytes with a LadaReleaseServer. The server's port is known only once it is
 * constructed, so a release meant for it needs the server's origin() first. One thread accepts
 * connections and each connection has a thread of its own; mu_ guards the files, the request list
 * and the stall flag they share.
 */
#include "support/lada_release.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "support/lada_fixture.hpp"

#include <openssl/ssl.h>
#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace varnica::test {

namespace fs = std::filesystem;
namespace lada = addons::lada;

namespace {

// SSL_write may take part of the bytes, so the rest is offered again until nothing is left. False
// means that the connection failed; an empty view succeeds without a write.
bool release_send_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

LadaReleaseServer::LadaReleaseServer(const fs::path& dir) : dir_(dir) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  fs::create_directories(dir_);
  // The certificate names the IP address in subjectAltName, which clients check when they connect
  // by address. Being self-signed, it is also the CA file that a client has to be given.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, ca_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("release server: bad certificate");
  }
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("release server: cannot listen");
  }
  // The address was bound with port 0, so the system picked a free port; it is read back here for
  // origin().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop and the connection threads use the socket and the TLS context
  // set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LadaReleaseServer::~LadaReleaseServer() {
  // The order matters: the flag and the released stalls let all threads finish, and the acceptor
  // is joined first because it alone appends to connections_. The socket and the context go once
  // no thread can use them.
  stopping_ = true;
  release_stalls();
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void LadaReleaseServer::serve(const std::string& path, ServedFile file) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(file);
}

std::vector<std::string> LadaReleaseServer::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

void LadaReleaseServer::release_stalls() {
  {
    // Set under the lock so that a thread between testing the flag and going to sleep cannot miss
    // the notification. The flag is not cleared again, so later stalls pass straight through.
    std::lock_guard lock(mu_);
    stalls_released_ = true;
  }
  stall_cv_.notify_all();
}

void LadaReleaseServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

// Answers one request and closes the connection. After a failed handshake `head` stays empty, no
// path is found and the code goes straight to the cleanup.
void LadaReleaseServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  std::string head;
  if (SSL_accept(ssl) == 1) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The path lies between the first two spaces: in "GET /a.tar.zst HTTP/1.1" they are at 3 and 14,
  // which gives the 10 characters "/a.tar.zst". A query string would be part of the key.
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    ServedFile file;
    {
      std::lock_guard lock(mu_);
      requested_.push_back(path);
      const auto it = files_.find(path);
      if (it == files_.end()) {
        file.mode = ServedFile::Mode::NotFound;
      } else {
        // A copy, so that the slow sending below runs without the lock and a later serve() cannot
        // change the body under `body`, which points into it.
        file = it->second;
      }
    }
    using Mode = ServedFile::Mode;
    // Once released, this mode goes on to the ordinary 200 answer with its body.
    if (file.mode == Mode::StallHead) {
      std::unique_lock lock(mu_);
      stall_cv_.wait(lock, [&] { return stalls_released_; });
    }
    std::string answer;
    std::string_view body = file.body;
    if (file.mode == Mode::NotFound) {
      answer = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      body = {};
    } else if (file.mode == Mode::RedirectTo) {
      answer = "HTTP/1.1 302 Found\r\nlocation: " + file.location +
               "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      body = {};
    } else if (file.mode == Mode::NoLength) {
      // Without a length, the closing of the connection is what marks the end of the body.
      answer = "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n";
    } else {
      const auto length =
          file.declared >= 0 ? static_cast<std::size_t>(file.declared) : file.body.size();
      answer = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(length) +
               "\r\nconnection: close\r\n\r\n";
    }
    if (release_send_all(ssl, answer)) {
      // The head has already promised the full length. With a body of 1000 bytes and stall_after
      // 100, the client gets 100 bytes, waits, and after the release sees the connection close 900
      // bytes short.
      if (file.mode == Mode::Stall) {
        (void)release_send_all(ssl, body.substr(0, file.stall_after));
        std::unique_lock lock(mu_);
        stall_cv_.wait(lock, [&] { return stalls_released_; });
      } else if (file.throttle > 0) {
        // Testing stopping_ between pieces keeps a long throttled body from holding up the
        // destructor's join.
        while (!body.empty() && !stopping_) {
          const auto piece = body.substr(0, file.throttle);
          if (!release_send_all(ssl, piece)) break;
          body.remove_prefix(piece.size());
          std::this_thread::yield();
        }
      } else {
        (void)release_send_all(ssl, body);
      }
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

std::string lada_release_runtime(std::string_view backend) {
  return lada_printing_script(lada_ready_report("auto", backend));
}

// The steps depend on each other: the model pins are set to the small contents, the packages are
// written and hashed into the trust, and only then is the manifest made, since it copies those
// digests.
LadaTestRelease::LadaTestRelease(const fs::path& folder, const std::string& release_base,
                                 const std::string& runtime_script) {
  trust = lada_test_trust(release_base);
  // Small models under the pinned names, roles and defaults.
  std::vector<TarMember> models = {{"models/", "", '5', 0755}};
  // The pin is changed in place to fit the content: a model named "a.pt" gets 15 bytes, "weights
  // of a.pt", with their size and SHA-256.
  for (auto& [name, pin] : trust.models) {
    const std::string content = "weights of " + name;
    pin.size = content.size();
    pin.sha256 = hex_encode(sha256(content));
    models.push_back({"models/" + name, content, '0', 0755});
  }
  const std::vector<TarMember> common = {
      {"runtime/", "", '5', 0755},
      {"runtime/bin/varnica-lada-sidecar", "#!/bin/sh\n" + runtime_script + "\n", '0', 0755},
      {"runtime/lib/common.txt", "common", '0', 0644},
  };
  const std::vector<TarMember> cuda = {{"runtime/lib/cuda.txt", "cuda", '0', 0644}};
  const std::vector<TarMember> xpu = {{"runtime/lib/xpu.txt", "xpu", '0', 0644}};
  const std::map<std::string, const std::vector<TarMember>*> members = {
      {"linux_x86_64_common", &common},
      {"linux_x86_64_cuda", &cuda},
      {"linux_x86_64_xpu", &xpu},
      {"model_bundle", &models}};
  for (const auto& [key, list] : members) {
    const fs::path file = folder / (key + ".tar.zst");
    fs::create_directories(folder);
    write_tar_zst(file, *list);
    // The finished file is read back, so the digest and the served bytes are exactly what was
    // written to disk.
    std::ifstream in(file, std::ios::binary);
    package_bytes[key].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    trust.package_sha256[key] = hex_encode(sha256(package_bytes[key]));
  }
  manifest = lada_test_manifest(trust);
  for (auto& [key, artifact] : manifest.packages) {
    artifact.size = package_bytes[key].size();
    artifact.installed_size = 1 << 20;
  }
}

std::string LadaTestRelease::manifest_text() const {
  return *lada::serialize_lada_release_manifest(manifest);
}

// Writes from package_bytes, so the folder given to the constructor is no longer needed. The file
// names come from the same function as the manifest's URLs.
fs::path LadaTestRelease::write_bundle(const fs::path& folder) const {
  fs::create_directories(folder);
  for (const auto& [key, bytes] : package_bytes) {
    std::ofstream(folder / std::string(lada::lada_package_file_name(key)), std::ios::binary)
        << bytes;
  }
  const fs::path manifest_file = folder / "release-manifest.json";
  std::ofstream(manifest_file, std::ios::binary) << manifest_text();
  return manifest_file;
}

std::string LadaTestRelease::package_path(const std::string& key) const {
  return std::string(boost::urls::parse_uri(manifest.packages.at(key).url)->encoded_path());
}

void LadaTestRelease::serve_on(LadaReleaseServer& server) const {
  server.serve(std::string(boost::urls::parse_uri(trust.manifest_url())->encoded_path()),
               {manifest_text()});
  for (const auto& [key, bytes] : package_bytes) server.serve(package_path(key), {bytes});
}

}  // namespace varnica::test
