// LADA package throughput: a release package of pseudo-random model data (2 GiB by default)
// packed with tar and zstd, served over HTTPS on a loopback port by `openssl s_server`.
// Times the verified download (size and SHA-256 checked while written) beside
// `curl | sha256sum` of the same address, and the hostile-archive extraction beside
// `zstd -dc | tar -x` of the same file; prints the rates, their ratios and the resident
// memory each step added at its peak; then how long a cancel takes to end a fetch from a
// server that never answers. Prints figures only.
//
//   lada_install [--mib N] [--dir DIR]
#include "addons/lada_install/download.hpp"
#include "addons/lada_install/extraction.hpp"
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
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace varnica;
namespace lada = varnica::addons::lada;

namespace {

void lada_bench_run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Runs `step` and answers its seconds and the peak resident growth in KiB.
template <class F>
std::pair<double, std::uint64_t> lada_bench_measure(F&& step) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto before = bench::status_kib("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  step();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto peak = bench::status_kib("VmHWM");
  return {seconds, peak > before ? peak - before : 0};
}

double lada_bench_time(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  lada_bench_run(command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The milliseconds from raising the cancel flag to the return of a fetch whose server
// accepted the connection and then said nothing (the flag is raised 300 ms in).
double lada_bench_cancel_ms(const services::HttpClient& client) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "cannot listen for the silent server\n");
    std::exit(1);
  }
  lada::LadaArtifact artifact;
  artifact.url = fmt::format("https://127.0.0.1:{}/silent.tar.zst", ntohs(addr.sin_port));
  artifact.size = 1;
  const lada::LadaManifestOrigin origin = lada::PinnedOrigin{};
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point raised;
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raised = std::chrono::steady_clock::now();
    cancel = true;
  });
  const auto r = lada::fetch_lada_package(
      {&origin, &artifact, "model_bundle", "/dev/null", &client, 0, 1}, cancel,
      [](const lada::InstallationProgress&) {});
  const auto ended = std::chrono::steady_clock::now();
  raiser.join();
  ::close(fd);
  if (r || r.error() != lada::kInstallCancelled) {
    std::fprintf(stderr, "silent fetch: %s\n", r ? "finished" : r.error().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(ended - raised).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parse_size_and_folder(argc, argv, 2048);
  const std::uint64_t mib = options.mib;
  const fs::path root = options.root;
  const fs::path dir = root / fmt::format("varnica-lada-bench-{}", ::getpid());
  fs::create_directories(dir / "src/models");
  const std::string q = "'" + dir.string() + "'";
  // Pseudo-random data does not compress, as model weights barely do.
  lada_bench_run(fmt::format("head -c {} /dev/urandom > {}/src/models/weights.bin", mib << 20, q));
  lada_bench_run(
      fmt::format("tar -C {}/src -cf - models | zstd -q -1 -T0 -o {}/pkg.tar.zst", q, q));
  const fs::path package = dir / "pkg.tar.zst";
  const std::uint64_t size = fs::file_size(package);
  std::string digest;
  {
    Sha256 sha;
    std::ifstream in(package, std::ios::binary);
    std::string block(1 << 20, '\0');
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      sha.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    digest = hex_encode(sha.finish());
  }
  lada_bench_run(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem"
      " -out {0}/cert.pem 2>/dev/null",
      q));
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  platform::ProcessOptions serve;
  serve.working_dir = dir;
  auto server = platform::Process::spawn(
      "openssl",
      {"s_server", "-quiet", "-accept", fmt::format("127.0.0.1:{}", port), "-cert",
       (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(), "-WWW"},
      serve);
  if (!server) {
    std::fprintf(stderr, "openssl s_server: %s\n", server.error().message.c_str());
    return 1;
  }
  const std::string url = fmt::format("https://127.0.0.1:{}/pkg.tar.zst", port);
  const std::string ca = (dir / "cert.pem").string();
  // The server is up once curl can fetch nothing from it.
  for (int i = 0; i < 100 && std::system(fmt::format("curl -s --cacert '{}' -o /dev/null -r 0-0 "
                                                     "{} 2>/dev/null",
                                                     ca, url)
                                             .c_str()) != 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const double curl_seconds =
      lada_bench_time(fmt::format("curl -s --cacert '{}' {} | sha256sum > /dev/null", ca, url));
  lada::LadaArtifact artifact;
  artifact.url = url;
  artifact.sha256 = digest;
  artifact.size = size;
  const lada::LadaManifestOrigin origin = lada::PinnedOrigin{};
  services::HttpClient::Options client_options;
  client_options.receive_buffer = 1 << 20;
  client_options.ca_file = ca;
  const services::HttpClient client(client_options);
  const std::atomic<bool> cancel{false};
  fs::create_directories(dir / "downloads");
  const fs::path archive = dir / "downloads/model_bundle.tar.zst";
  std::string failure;
  const auto [fetch_seconds, fetch_kib] = lada_bench_measure([&] {
    const auto r =
        lada::fetch_lada_package({&origin, &artifact, "model_bundle", archive, &client, 0, size},
                                 cancel, [](const lada::InstallationProgress&) {});
    if (!r) failure = r.error();
  });
  if (!failure.empty()) {
    std::fprintf(stderr, "fetch: %s\n", failure.c_str());
    return 1;
  }

  fs::create_directories(dir / "tar-out");
  const double tar_seconds =
      lada_bench_time(fmt::format("zstd -q -dc {0}/pkg.tar.zst | tar -x -C {0}/tar-out", q));
  const auto [extract_seconds, extract_kib] = lada_bench_measure([&] {
    const auto r = lada::extract_lada_package(archive, dir / "staging", (mib << 20) + (1 << 20),
                                              "models", cancel);
    if (!r) failure = r.error();
  });
  if (!failure.empty()) {
    std::fprintf(stderr, "extract: %s\n", failure.c_str());
    return 1;
  }
  server->terminate();
  double cancel_worst = 0, cancel_sum = 0;
  constexpr int kCancelRuns = 5;
  for (int i = 0; i < kCancelRuns; ++i) {
    const double ms = lada_bench_cancel_ms(client);
    cancel_worst = std::max(cancel_worst, ms);
    cancel_sum += ms;
  }

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("package:                    %8.1f MB over loopback HTTPS\n", mb);
  std::printf("curl | sha256sum:           %8.1f MB/s\n", mb / curl_seconds);
  std::printf("download and verify:        %8.1f MB/s  (%.2fx)\n", mb / fetch_seconds,
              curl_seconds / fetch_seconds);
  std::printf("zstd -dc | tar -x:          %8.1f MB/s\n", mb / tar_seconds);
  std::printf("extraction:                 %8.1f MB/s  (%.2fx)\n", mb / extract_seconds,
              tar_seconds / extract_seconds);
  std::printf("peak memory growth:         %8.1f MiB download, %.1f MiB extraction\n",
              static_cast<double>(fetch_kib) / 1024.0, static_cast<double>(extract_kib) / 1024.0);
  std::printf("cancel to return, silent:   %8.0f ms mean, %.0f ms worst of %d\n",
              cancel_sum / kCancelRuns, cancel_worst, kCancelRuns);
  fs::remove_all(dir);
  return 0;
}
