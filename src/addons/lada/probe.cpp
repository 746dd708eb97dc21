/*
 * Runs the deployment's executable once in probe mode and turns what comes back into a readiness.
 * The folder's readiness file is written before the run, as probing, and again afterwards with the
 * outcome. A readable report is judged together with the exit status, while a timeout, a failed
 * run or unreadable output becomes a runtime failure. On platforms other than Linux x86_64 nothing
 * is run and the answer is a fixed one.
 */
#include "addons/lada/probe.hpp"

#include "addons/sidecar.hpp"
#include "core/crypto.hpp"
#include "core/errno_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;
using S = LadaReadinessStatus;

LadaReadiness failure(std::string reason, LadaBackendPreference preference) {
  return LadaReadiness::of(S::RuntimeFailure, std::move(reason), preference);
}

}  // namespace

// Until the rename, the work happens on the temporary file, so a failure on the way leaves an
// earlier readiness.json as it was. The random part of the name keeps two writers from sharing one
// temporary file.
Result<void, std::string> persist_lada_readiness(const fs::path& folder,
                                                 const LadaReadiness& readiness) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "Failed to create LADA state directory: " + ec.message();
  auto text = pretty_json(readiness_file_json(readiness));
  if (!text) return "Failed to serialize LADA readiness: " + text.error();
  const auto uuid = random_uuid_v4();
  if (!uuid) return std::string("Failed to create LADA readiness state: no random source");
  const fs::path temp = folder / (".readiness.json." + *uuid + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "Failed to create LADA readiness state: " + errno_text(errno);
  const auto fail = [&](std::string_view step) -> Result<void, std::string> {
    // errno is turned into text first, because the close and remove that follow may overwrite it.
    const std::string message = fmt::format("{}{}", step, errno_text(errno));
    ::close(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return message;
  };
  std::size_t done = 0;
  while (done < text->size()) {
    // A write may take only part of the data: if 512 of 700 bytes are accepted, the next round
    // asks for the remaining 188.
    const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Failed to write LADA readiness: ");
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file without its contents.
  if (::fsync(fd) != 0) return fail("Failed to sync LADA readiness: ");
  if (::rename(temp.c_str(), (folder / "readiness.json").c_str()) != 0) {
    return fail("Failed to commit LADA readiness: ");
  }
  ::close(fd);
  // The rename is durable once the folder is.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  // A failed sync of the folder is not reported, since the new file is already in place by then.
  return {};
}

LadaReadiness run_lada_runtime_probe(const LadaProbeRun& run) {
  const auto preference = run.preference;
#if !(defined(__linux__) && defined(__x86_64__))
  const auto gate = LadaReadiness::of(
      S::UnsupportedPlatform, "LADA video restoration currently requires Linux x86_64", preference);
  (void)persist_lada_readiness(run.folder, gate);
  return gate;
#else
  const auto before = LadaReadiness::of(
      S::Probing, "Verifying the selected accelerator with the LADA models", preference);
  // Writing this before the run means that a crash during the probe leaves "probing" on the disk,
  // not an older "ready". If the write fails, the runtime is not started.
  if (auto written = persist_lada_readiness(run.folder, before); !written) {
    return failure(written.error(), preference);
  }
  ManagedCommandSpec spec;
  spec.program = run.deployment.executable;
  // The runtime gets the user's preference, which may be `auto`, and not the deployment's selected
  // backend.
  spec.args = {"probe", "--config", utf8_lossy(run.deployment.probe_config.string()), "--backend",
               std::string(preference_text(preference))};
  spec.working_dir = run.folder;
  spec.timeout = run.timeout;
  spec.max_output_bytes = kProbeOutputLimit;
  spec.cancel = run.cancel;
  const auto output = run_managed_command(spec);

  LadaReadiness outcome;
  if (!output) {
    // A timeout is recognised only by the start of the runner's error text. If that wording
    // changes, timeouts fall into the general branch below.
    if (output.error().rfind("managed command timed out", 0) == 0) {
      // The conversion keeps fractions: 1500 milliseconds are shown as 1.5 seconds.
      const std::chrono::duration<double> seconds = run.timeout;
      outcome = failure(
          fmt::format("LADA runtime probe timed out after {:.1f} seconds", seconds.count()),
          preference);
    } else {
      outcome = failure(summarize_probe_text(output.error()), preference);
    }
  } else {
    ProbeExit exit;
    // A negative status leaves the code empty, and the failure text then omits the exit code.
    if (output->status >= 0) exit.code = output->status;
    exit.success = output->status == 0;
    auto document = parse_strict_json(trim_unicode_space(output->stdout_text));
    Result<SidecarProbeReport, std::string> report =
        document ? parse_sidecar_probe_report(*document)
                 : text_failure<SidecarProbeReport>(document.error());
    // A report that parses is judged even after a non-zero exit, with the exit passed along.
    if (report) {
      outcome = judge_lada_probe_report(*report, exit, run.deployment, preference, run.pins,
                                        run.observe);
    } else {
      const std::string with_code = exit.code ? fmt::format(" with exit code {}", *exit.code) : "";
      const std::string stderr_text = summarize_probe_text(output->stderr_text);
      // The runtime's own error output is preferred. With exit code 1 and blank stderr, the reason
      // reads "LADA runtime probe failed with exit code 1: invalid probe response: " and the parse
      // error.
      const std::string detail =
          stderr_text.empty() ? "invalid probe response: " + report.error() : stderr_text;
      outcome = failure(fmt::format("LADA runtime probe failed{}: {}", with_code, detail),
                        preference);
    }
  }
  // An outcome that cannot be stored is replaced by a runtime failure, even a ready one, because
  // the file would still say probing.
  if (auto written = persist_lada_readiness(run.folder, outcome); !written) {
    return failure(written.error(), preference);
  }
  return outcome;
#endif
}

}  // namespace varnica::addons::lada
