// Model download throughput: serves a file (1 GiB by default) from a loopback server with
// sendfile and fetches it with `curl -o` and with the model download (size and SHA-256
// pinned, so the digest is computed), alternately, twice each. Prints the best MB/s of each,
// their ratio and the resident memory the download added at its peak. Prints figures only.
//
//   model_download [--mib N] [--dir DIR]
#include "addons/models.hpp"
#include "bench_options.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace varnica;

namespace {

// Writes `bytes` of pseudo-random data and returns its hex SHA-256.
std::string make_source(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  Sha256 digest;
  std::string block(1 << 20, '\0');
  // The state must start non-zero: shifts and XORs would keep a zero at zero and fill the file
  // with zero bytes. The fixed start gives the same data, and so the same digest, for a given
  // size.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < bytes;) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    // Cuts the last block to what is left: 1.5 MiB goes out as 1048576 and then 524288 bytes. File
    // and digest take the same n bytes, so the digest fits the file without reading it back.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
    digest.update(std::string_view(block.data(), n));
    written += n;
  }
  return hex_encode(digest.finish());
}

// Answers every connection with the whole file, sent by the kernel.
class FileServer {
 public:
  FileServer(fs::path file, std::uint64_t size) : file_(std::move(file)), size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname() reads
    // it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses fd_ and must find it bound and listening.
    thread_ = std::thread([this] { serve(); });
  }
  // An idle serve() wakes from poll() after at most 100 ms and sees stop_. The socket is closed
  // only after the join, so the thread never polls a closed descriptor.
  ~FileServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/model.bin", port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // Searches all bytes received so far, so a blank line split between two recv() calls is
      // still found. What the request asks for is ignored.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: application/octet-stream\r\n"
          "Connection: close\r\n\r\n",
          size_);
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      const int f = ::open(file_.c_str(), O_RDONLY);
      off_t offset = 0;
      // sendfile() moves offset forward itself and may send less than asked, so the loop goes on
      // from there until size_ is reached or the call fails.
      while (static_cast<std::uint64_t>(offset) < size_) {
        if (::sendfile(c, f, &offset, size_ - static_cast<std::uint64_t>(offset)) <= 0) break;
      }
      ::close(f);
      ::close(c);
    }
  }

  fs::path file_;
  std::uint64_t size_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Set by the destroying thread while serve() reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parse_size_and_folder(argc, argv, 1024);
  const std::uint64_t mib = options.mib;
  const fs::path root = options.root;
  // The process id keeps runs that share a root folder apart.
  const fs::path dir = root / fmt::format("varnica-model-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::uint64_t size = mib << 20;
  const fs::path source = dir / "source.bin";
  const std::string sha = make_source(source, size);
  // Needs the finished source file, since it announces the full size. Declared before the
  // downloads object, it also outlives it.
  FileServer server(source, size);

  addons::ModelDefinition model{"bench", "Bench", "", "bench", {}, "bench"};
  model.files.push_back({server.url(), "model.bin", size, sha});
  auto downloads =
      std::make_shared<addons::ModelDownloads>(addons::ModelDownloadsOptions{dir, {model}});
  const fs::path curl_out = dir / "curl.bin";
  // Has to name the file the download writes: fs::remove() reports no error for a missing path, so
  // a wrong one would leave the first round's file in place for the second.
  const fs::path ours_out = dir / "models" / "bench" / "model.bin";

  double best_curl = 0, best_ours = 0;
  std::uint64_t growth_kib = 0;
  for (int round = 0; round < 2; ++round) {
    fs::remove(curl_out);
    auto start = std::chrono::steady_clock::now();
    auto curl = platform::run_process("curl", {"-s", "-o", curl_out.string(), server.url()});
    const double curl_s = seconds_since(start);
    if (!curl || !curl->succeeded() || fs::file_size(curl_out) != size) {
      std::fprintf(stderr, "curl -o failed\n");
      return 1;
    }
    // Decimal megabytes: 1073741824 bytes in 0.5 s count as about 2147.5 MB/s.
    best_curl = std::max(best_curl, static_cast<double>(size) / 1e6 / curl_s);

    fs::remove(ours_out);
    // The temporary stream closes at the end of this statement, so the reset has been written out
    // before VmRSS is read and the download starts.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const std::uint64_t before = bench::status_kib("VmRSS");
    start = std::chrono::steady_clock::now();
    downloads->download_model_files(model);
    const double ours_s = seconds_since(start);
    growth_kib = std::max(growth_kib, bench::status_kib("VmHWM") - before);
    // A failed download ends the run here, before its time can enter best_ours.
    const auto p = downloads->progress_of("bench");
    if (!p || p->status != addons::ModelDownloadStatus::Downloaded) {
      std::fprintf(stderr, "download failed: %s\n", p && p->error ? p->error->c_str() : "?");
      return 1;
    }
    best_ours = std::max(best_ours, static_cast<double>(size) / 1e6 / ours_s);
  }
  // The server thread still runs, but it opens the source only when a connection comes in, and no
  // more are made.
  fs::remove_all(dir);

  std::printf("file: %llu MiB from a loopback server, best of 2 runs each\n",
              static_cast<unsigned long long>(mib));
  std::printf("curl -o:                    %8.1f MB/s\n", best_curl);
  std::printf("model download (SHA-256 on): %7.1f MB/s\n", best_ours);
  // Below 1 the download is slower than curl: 900 against 1200 MB/s prints 0.75.
  std::printf("ratio (download / curl):    %8.2f\n", best_ours / best_curl);
  std::printf("peak memory growth:         %8.1f MiB\n", static_cast<double>(growth_kib) / 1024.0);
  return 0;
}
