/*
 * Obtains the release manifest and the packages of an installation, from the network or from a
 * local bundle. The manifest comes first, and its origin decides how each package is read: a local
 * origin maps the artifact URL to a file beside the manifest, any other origin downloads it. Both
 * sources sit behind one read function, so a single loop does the size limit, hashing, writing and
 * progress. Network waits are cut into poll intervals, and the loops look at the cancellation flag
 * between them.
 */
#include "addons/lada_install/download.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/errno_text.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;
using services::StreamingResponse;

constexpr std::size_t kFetchBuffer = 1 << 20;
constexpr std::string_view kManifestLabel = "LADA release manifest";

// Looks at the address the response finally came from, after redirects; an address that does not
// parse counts as not HTTPS.
bool download_final_url_is_https(const StreamingResponse& response) {
  const auto url = boost::urls::parse_uri(response.head().final_url);
  return url && url->scheme() == "https";
}

// The first matching header decides. A missing, empty, non-numeric or too large value gives none,
// and the callers then rely on counting the bytes as they arrive.
std::optional<std::uint64_t> download_content_length(const StreamingResponse& response) {
  for (const auto& [name, value] : response.head().headers) {
    if (!iequals(name, "content-length")) continue;
    std::uint64_t n = 0;
    if (value.empty()) return std::nullopt;
    for (char c : value) {
      // Tested before the multiplication: as long as n is at most (UINT64_MAX - 9) / 10, n * 10 +
      // 9 still fits.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// One read of a package source: bytes, 0 at the end, or `waiting` when the bound passed.
using DownloadRead = std::function<Result<std::size_t, std::string>(char*, bool& waiting)>;

// Reads the response body into `out` (at most one chunk, at most the buffer), waiting at
// most the poll interval; a chunk larger than the buffer is kept for the next read.
DownloadRead response_reader(StreamingResponse& response) {
  // Kept behind shared pointers because a std::function may be copied, and copies must go on from
  // the same position.
  auto pending = std::make_shared<std::string>();
  auto offset = std::make_shared<std::size_t>(0);
  return
      [&response, pending, offset](char* out, bool& waiting) -> Result<std::size_t, std::string> {
        waiting = false;
        if (*offset == pending->size()) {
          auto chunk = response.next_chunk_within(LADA_CANCEL_POLL_INTERVAL, waiting);
          // The 0 here does not mean the end; callers have to test `waiting` before the count.
          if (waiting) return std::size_t{0};
          if (!chunk) {
            // A missing chunk means either the end of the body or a broken transfer; only
            // failure() tells them apart.
            if (auto broke = response.failure()) return *broke;
            return std::size_t{0};
          }
          *pending = std::move(*chunk);
          *offset = 0;
        }
        // A chunk of 2.5 MiB is handed out as 1 MiB, 1 MiB and 0.5 MiB before the next one is
        // requested.
        const std::size_t n = std::min(kFetchBuffer, pending->size() - *offset);
        std::copy_n(pending->data() + *offset, n, out);
        *offset += n;
        return n;
      };
}

// Closes the descriptor on each return path. It must not be copied, since both copies would close
// the same descriptor.
struct DownloadFd {
  int fd = -1;
  ~DownloadFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The package file a local manifest names: the last segment of its URL, inside the
// manifest's folder.
Result<fs::path, std::string> local_package_path(const fs::path& manifest, const std::string& url) {
  const fs::path folder = manifest.parent_path();
  // A bare file name such as "manifest.json" has an empty parent path and is refused rather than
  // taken as relative to the working directory.
  if (folder.empty() || manifest == manifest.root_path()) {
    return text_failure<fs::path>("Local LADA manifest has no parent directory");
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return text_failure<fs::path>("Invalid LADA artifact URL: " + parsed.error().message());
  // The path stays percent-encoded, so an escaped slash "%2F" remains part of the name and does
  // not split it.
  const std::string path(parsed->encoded_path());
  const auto slash = path.rfind('/');
  // For "/r/v1/a.tar.zst" the last slash is at 5 and the name is "a.tar.zst"; a path ending in a
  // slash has no name.
  if (path.empty() || path.front() != '/' || slash + 1 == path.size()) {
    return text_failure<fs::path>("LADA artifact URL has no filename");
  }
  const std::string name = path.substr(slash + 1);
  const fs::path as_path(name);
  if (name == "." || name == ".." || as_path.has_root_path() || as_path.filename() != as_path) {
    return text_failure<fs::path>("LADA artifact URL has an unsafe filename");
  }
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return text_failure<fs::path>("Local LADA bundle directory is unavailable");
  // Resolves symbolic links, so the check below sees where the package really is; it also fails
  // when the file does not exist.
  const fs::path real_package = fs::canonical(folder / name, ec);
  if (ec) return text_failure<fs::path>("Local LADA package is unavailable: " + ec.message());
  // Compares whole path components: the package lies inside only if all components of the folder
  // match its beginning. "/b/lada2/x" is therefore not inside "/b/lada".
  if (std::mismatch(real_folder.begin(), real_folder.end(), real_package.begin(),
                    real_package.end())
          .first != real_folder.end())
    return text_failure<fs::path>("Local LADA package escaped its bundle directory");
  return Result<fs::path, std::string>(boost::system::in_place_value, real_package);
}

}  // namespace

nlohmann::json installation_progress_json(const InstallationProgress& progress) {
  return {{"stage", progress.stage},
          {"completed_bytes", progress.completed_bytes},
          {"total_bytes", progress.total_bytes},
          {"package", progress.package ? nlohmann::json(*progress.package) : nlohmann::json()}};
}

Result<std::unique_ptr<StreamingResponse>, std::string> send_lada_request(
    const services::HttpClient& client, const std::string& url, std::string_view label,
    const std::atomic<bool>& cancel) {
  services::OutgoingRequest request;
  request.url = url;
  auto response = client.open(
      request, [&] { return cancel.load(); }, LADA_CANCEL_POLL_INTERVAL);
  if (!response) {
    // A cancelled request also comes back as a failed one, so the flag is tested first to report
    // the cancellation and not a transport error.
    if (cancel) return std::string(kInstallCancelled);
    return fmt::format("Failed to download {}: {}", label, response.error().message);
  }
  const int status = (*response)->head().status;
  if (status >= 400 && status <= 599) {
    return fmt::format("Failed to download {}: HTTP status {} for url ({})", label,
                       services::status_with_reason(status), url);
  }
  return std::move(*response);
}

Result<TrustedLadaManifest, std::string> load_trusted_lada_manifest(
    const services::HttpClient& client, const LadaTrust& trust,
    const std::optional<std::string>& local, const std::atomic<bool>& cancel) {
  if (local) return load_local_lada_manifest(fs::path(*local), trust);
  const std::string address = trust.manifest_url();
  const auto pinned = boost::urls::parse_uri(address);
  if (!pinned) return "Invalid LADA release manifest URL: " + pinned.error().message();
  auto response = VARNICA_TRY(send_lada_request(client, address, kManifestLabel, cancel));
  if (!download_final_url_is_https(*response)) {
    return fmt::format("{} download redirected away from HTTPS", kManifestLabel);
  }
  const std::string too_large = "LADA release manifest exceeded its maximum size";
  // Refuses early on the announced length; the loop below enforces the same limit when the header
  // is absent or wrong.
  if (const auto length = download_content_length(*response);
      length && *length > LADA_MANIFEST_MAX_BYTES) {
    return too_large;
  }
  std::string text;
  while (true) {
    if (cancel) return std::string(kInstallCancelled);
    bool waiting = false;
    auto chunk = response->next_chunk_within(LADA_CANCEL_POLL_INTERVAL, waiting);
    if (waiting) continue;
    if (!chunk) {
      if (auto broke = response->failure()) {
        return fmt::format("Failed to read {}: {}", kManifestLabel, *broke);
      }
      break;
    }
    // Tested before appending, so `text` never grows past the limit; a manifest of exactly the
    // maximum size is accepted.
    if (text.size() + chunk->size() > LADA_MANIFEST_MAX_BYTES) return too_large;
    text += *chunk;
  }
  auto manifest = VARNICA_TRY(accept_lada_manifest_text(text, trust));
  return TrustedLadaManifest{std::move(manifest), PinnedOrigin{boost::urls::url(*pinned)}};
}

Result<std::uint64_t, std::string> fetch_lada_package(const LadaPackageFetch& fetch,
                                                      const std::atomic<bool>& cancel,
                                                      const LadaProgressReporter& report) {
  const LadaArtifact& artifact = *fetch.artifact;
  const std::string& key = fetch.key;
  // `read` refers to the response or to the local descriptor, so both are declared before it and
  // outlive it.
  std::unique_ptr<StreamingResponse> response;
  DownloadFd local;
  DownloadRead read;
  if (const auto* origin = std::get_if<LocalOrigin>(fetch.origin)) {
    const fs::path path = VARNICA_TRY(local_package_path(origin->manifest, artifact.url));
    local.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (local.fd < 0) return "Failed to open local LADA package: " + errno_text(errno);
    read = [fd = local.fd](char* out, bool& waiting) -> Result<std::size_t, std::string> {
      waiting = false;
      while (true) {
        const ssize_t n = ::read(fd, out, kFetchBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text(errno);
        return static_cast<std::size_t>(n);
      }
    };
  } else {
    VARNICA_TRY_VOID(parse_https_url(artifact.url, "artifact"));
    response = VARNICA_TRY(send_lada_request(*fetch.client, artifact.url, key, cancel));
    if (!download_final_url_is_https(*response)) {
      return key + " download redirected away from HTTPS";
    }
    // A wrong announced length fails here, before the archive file is created; without a length
    // the checks in the loop decide.
    if (const auto length = download_content_length(*response);
        length && *length != artifact.size) {
      return key + " download size did not match its manifest";
    }
    read = response_reader(*response);
  }

  const int fd = ::open(fetch.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "Failed to create LADA package: " + errno_text(errno);
  DownloadFd archive{fd};
  Sha256 digest;
  std::uint64_t written = 0;
  std::vector<char> buffer(kFetchBuffer, '\0');
  while (true) {
    if (cancel) return std::string(kInstallCancelled);
    bool waiting = false;
    const auto got = read(buffer.data(), waiting);
    if (!got) return "Failed to read LADA package: " + got.error();
    // Nothing arrived within the poll interval, so the loop goes round to look at the flag again.
    if (waiting) continue;
    if (*got == 0) break;
    std::uint64_t next = 0;
    // Tested before the bytes are hashed or written, so the archive never exceeds the declared
    // size.
    if (__builtin_add_overflow(written, *got, &next) || next > artifact.size) {
      return key + " exceeded its declared size";
    }
    written = next;
    digest.update(std::string_view(buffer.data(), *got));
    for (std::size_t done = 0; done < *got;) {
      const ssize_t n = ::write(fd, buffer.data() + done, *got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "Failed to write LADA package: " + errno_text(errno);
      done += static_cast<std::size_t>(n);
    }
    // The count runs across packages: with 300 bytes completed before and 50 written here, 350 is
    // reported.
    report({"downloading", fetch.completed_before + written, fetch.download_total, key});
  }
  if (::fsync(fd) != 0) return "Failed to sync LADA package: " + errno_text(errno);
  // Lowered so that the letter case of the manifest's digest does not matter.
  std::string expected = artifact.sha256;
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Excess bytes were refused in the loop, so the size test here catches a source that ended
  // early.
  if (written != artifact.size || hex_encode(digest.finish()) != expected) {
    return key + " failed size or SHA-256 verification";
  }
  return fetch.completed_before + written;
}

}  // namespace varnica::addons::lada
